#pragma once
// The skin's companion file: an INI file beside the skin ("Skins/default.mskn" ->
// "Skins/default.ini") that moves, resizes, hides, shows and recolours the components of the
// program's forms and names colours. Forms apply it while they are made; anything wrong in the
// file is passed over entry by entry and never stops a form.

#include <cstdint>
#include <string>

#include <QColor>
#include <QRegion>

class QImage;
class QObject;
class QWidget;

// "<folder>/<name>.<ext>" -> "<folder>/<name>.ini" ("" for "").
std::string SkinCompanionFile(const std::string& SkinFile);
// Applies the sections "<form>" and "<form>.<component>" of the companion of SkinFile to Form
// (its objectName) and to the components it holds. Never throws.
void ApplySkinLayout(QWidget* Form, const std::string& SkinFile);
// Shows or hides a component by the program's own rule (rights, sign-in state, a file that
// exists, ...) without undoing a companion that hid it: a component the companion set to
// "Visible=0" stays hidden whatever a later step decides. Widgets of a tool bar go through their
// action; QActions directly.
void SetCommandVisible(QObject* Component, bool Visible);
// True when the companion applied to the component's form hid it ("Visible=0").
bool SkinHides(const QObject* Component);
// Key Name of section [Color] of the companion as a colour value; Default when the file or the
// key is missing or unreadable.
int ReadSkinColor(const std::string& SkinFile, const std::string& Name, int Default);
// A stored colour value as a Qt colour: 0x00BBGGRR, or a negative system colour (palette role).
QColor SkinColorToQColor(int Color);
// The region of every pixel that is not pure white (the window shape of a picture).
QRegion BitmapToRegion(const QImage& Bitmap);
