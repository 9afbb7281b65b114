// Saving one picture of the snapshot tools: the save dialog starts in the user's pictures folder,
// and the file's format follows the chosen name (".jpg" or ".jpeg" JPEG, otherwise BMP).
#pragma once

#include <QImage>

#include <string>

class QWidget;

// The filter of the tools' save dialogs (the first entry is the default).
extern const char* const kSnapshotSaveFilter;

// The user's pictures folder, ending in "/"; the home folder when there is none.
std::string SnapshotFolder();
// Asks for a file name (proposing Name in the pictures folder) and saves Picture there: JPEG for a
// ".jpg"/".jpeg" name, BMP otherwise, ".bmp" added to a name without an extension. False when
// cancelled or not written.
bool SaveSnapshotAs(const QImage& Picture, const std::string& Name, QWidget* Parent);
// The same without the dialog: the format by the name's extension.
bool SaveSnapshotFile(const QImage& Picture, std::string FileName);
