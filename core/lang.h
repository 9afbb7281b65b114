#pragma once
// UI texts. Code holds no display text: every message, caption and status text is an IDS_ key
// looked up in the language file (program path + ".l" + GLangCode, e.g. "Korvelin2.len"), and
// every form takes its captions, hints, items and column titles from section "Form_" + its name.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/desktop/desktop_services.h"

class QBoxLayout;
class QFont;
class QLabel;
class QLayout;
class QObject;
class QPushButton;
class QToolButton;
class QWidget;
namespace kv {
class IniFile;
}

// Message-box flags and results: kv::MB_OK, kv::MB_YESNO, kv::MB_ICONQUESTION, kv::IDYES ... (the
// Windows values) from the desktop services.

// The text of an IDS_ key, escapes applied; "" when the key is missing. Any thread.
std::string GetResString(const std::string& key);
// The same text appended to out; False when the key has none (out unchanged). Once the text was
// read, a lookup allocates nothing when out has room: for texts made again and again.
bool AppendResString(std::string& out, std::string_view key);
// Message box with the texts of both keys; flags and result are the Windows values. UI thread.
int LangMessageBox(const std::string& textKey, const std::string& captionKey, unsigned flags);
// Replaces the texts of form and its components from section "Form_" + (sectionName, else the
// form's objectName), each key defaulting to the current text, and applies the language font.
// Components are addressed by objectName; a child that is a form itself (property "kvForm" set,
// or a top-level window) is left to its own localisation.
void LocalizeForm(QWidget* form, const std::string& sectionName = "");
// Adjusts a font to the language: "cn", "b5", "jp" and the rest.
void ApplyLangFont(const std::string& langCode, QFont& font);
// One key of an INI file, escapes applied to what is read.
std::string ReadLangString(const kv::IniFile& ini, const std::string& section, const std::string& key,
                           const std::string& defaultValue);
// "$b" blank, "$c" "=", "$n" line break, "$$" "$", "$t" tab, in this order.
std::string ApplyLangEscapes(std::string text);
std::string LangFileName();
// The frame-menu captions (maximise, minimise, close, roll up, restore, minimise to tray).
void LoadSkinCaptionTexts();
std::vector<std::string> SkinCaptionTexts();
// Forgets the cached texts and the open form text file (the next lookup reads the file again).
void FreeLangCache();
// Qt's own texts (the standard buttons Yes, No, OK, Cancel of message boxes and dialogs) follow
// the program's language: Qt's translation for the language code is installed on the
// application ("cn" Simplified and "b5" Traditional Chinese, "jp" Japanese, other codes as they
// are); English, or a language Qt has no translation for, leaves Qt's English texts.
void ApplyQtTranslations(const std::string& langCode);

namespace kv {

// Marks a widget as a form of its own, so that the LocalizeForm of a form holding it skips it.
void MarkAsForm(QWidget* widget);
// Sets the designed class name ("TTePanel", "TLabel", ...) that picks LocalizeForm's rule where
// one Qt kind stands for several designed classes.
void SetDesignClass(QObject* object, const char* className);
// A speed button ("TTeSpeedButton") and a label ("TLabel") of a designed form, named as designed,
// so that the language file's captions reach them.
QToolButton* MakeSpeedButton(QWidget* parent, const char* name, const char* text);
QLabel* MakeDesignLabel(QWidget* parent, const char* name, const char* text = "");
// A tool button and a label named as designed, without a designed class of their own; the button
// joins lay.
QToolButton* AddToolButton(QWidget* parent, QLayout* lay, const char* name, const char* text);
QLabel* MakeNamedLabel(QWidget* parent, const char* name, const char* text = "");
// A dialog's OK (named okName) and Cancel ("btnCancel") push buttons appended to row. With
// autoDefault clear Enter in an edit presses neither (dialogs whose edits move on with Enter);
// else Qt's rule for buttons of a dialog.
void AddOkCancel(QWidget* parent, QBoxLayout* row, QPushButton*& ok, QPushButton*& cancel,
                 const char* okName = "btnOK", bool autoDefault = true);
// The same at the right end of a new row, for the caller to place.
QBoxLayout* OkCancelRow(QWidget* parent, QPushButton*& ok, QPushButton*& cancel, const char* okName = "btnOK",
                        bool autoDefault = true);

// One argument of FormatText: any integer, a floating-point number or a text.
struct FmtArg {
    std::variant<int64_t, double, std::string> value;
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    FmtArg(T v) : value(static_cast<int64_t>(v)) {}
    FmtArg(double v) : value(v) {}
    FmtArg(float v) : value(static_cast<double>(v)) {}
    FmtArg(std::string v) : value(std::move(v)) {}
    FmtArg(const char* v) : value(std::string(v ? v : "")) {}
    FmtArg(std::string_view v) : value(std::string(v)) {}
};
// Formats a language text with the class library's directives %[index:][-][width][.prec]type
// (s, d, u, x, f, g, e, n, m, p) and "%%". Outside data is never a printf format: a directive
// without a fitting argument is left as written, surplus arguments are ignored.
std::string FormatText(const std::string& format, const std::vector<FmtArg>& args);

// The text of key formatted with args.
std::string FormatResString(const std::string& key, const std::vector<FmtArg>& args);

// Keys LocalizeForm looked up without finding them, for components that show a text
// ("Form_x/btnOk.Caption"); a test helper that proves forms and language files agree.
std::vector<std::string> LocalizeMissingKeys();
void ClearLocalizeMissingKeys();

}  // namespace kv
