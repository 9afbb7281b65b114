/*
 * Chooses the folder that save dialogs start in and writes one picture to disk, with the format
 * taken from the chosen name's extension. SaveSnapshotAs gets a name from the desktop save dialog
 * and then hands it to SaveSnapshotFile, which does the writing.
 */
#include "media/snapshot_save.h"

#include <QDir>

#include <filesystem>

#include "core/tools.h"
#include "media/image_make.h"
#include "platform/desktop/desktop_services.h"
#include "platform/paths.h"
#include "platform/strings.h"

const char* const kSnapshotSaveFilter = "Bmp(*.bmp)|*.bmp|Jpeg(*.jpg)|*.jpg|All files(*.*)|*";

std::string SnapshotFolder() {
    std::error_code ec;
    const std::string pictures = TTools::GetSpecialFolder(CSIDL_MYPICTURES, false);
    // If the pictures folder is missing, or its path is not a directory, the home folder is used
    // instead. Passing ec makes is_directory report failure rather than throw.
    if (!pictures.empty() && std::filesystem::is_directory(pictures, ec)) return pictures;
    return kv::IncludeTrailingSlash(QDir::homePath().toStdString());
}

bool SaveSnapshotFile(const QImage& Picture, std::string FileName) {
    if (FileName.empty()) return false;
    // With no '/', find_last_of returns npos, and npos + 1 wraps to 0, so base is the whole name.
    const std::string base = FileName.substr(FileName.find_last_of('/') + 1);
    const size_t dot = base.find_last_of('.');
    // "shot" becomes "shot.bmp", and "shot." loses its trailing dot and becomes "shot.bmp". Only
    // the last path component is searched, so a dot in a folder name such as "a.b/shot" does not
    // count.
    if (dot == std::string::npos || dot + 1 == base.size()) {
        if (dot != std::string::npos) FileName.pop_back();
        FileName += ".bmp";
        return SaveBitmapAsBmp(Picture, FileName);
    }
    // The extension is compared in lower case, so "A.JPG" is written as JPEG. Any other extension,
    // such as ".png", still gets BMP content under the name as given.
    const std::string ext = kv::LowerCase(base.substr(dot));
    if (ext == ".jpg" || ext == ".jpeg") return SaveBitmapAsJpeg(Picture, FileName);
    return SaveBitmapAsBmp(Picture, FileName);
}

bool SaveSnapshotAs(const QImage& Picture, const std::string& Name, QWidget* Parent) {
    if (Picture.isNull()) return false;
    const std::string file = kv::Desktop().SaveFileName("", SnapshotFolder() + Name, kSnapshotSaveFilter, Parent);
    return !file.empty() && SaveSnapshotFile(Picture, file);
}
