// A one-line question: caption, prompt and a value the user may change.
#pragma once

#include <QDialog>

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

class TfrmInputQuery : public QDialog {
public:
    explicit TfrmInputQuery(QWidget* parent = nullptr);
    QLabel* lblName = nullptr;
    QLineEdit* edValue = nullptr;
    QPushButton *btnOK = nullptr, *btnCancel = nullptr;
};

// Modal. OK: Value = the trimmed text, True. Otherwise Value stays as it was, False. One question
// at a time: a second call while one is open answers False.
bool ShowInputQuery(const std::string& Caption, const std::string& Prompt, std::string& Value);
