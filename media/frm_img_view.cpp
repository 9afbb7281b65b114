/*
 * Shows one picture file in a scrolling label and lets the user mail or print it. ShowFile is the
 * one place that loads or clears the picture: it keeps fileName_ and picture_ in step and ends
 * with UpdateControls, so the buttons and the label are enabled only while a picture is held. A
 * double click on the label goes through the event filter to ToggleFullScreen. That either runs
 * the hook given to SetOnFullScreen or moves the scroll box into a full-screen host, and puts the
 * scroll box back when the host finishes.
 */
#include "frm_img_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "media/full_screen_with_tool_bar.h"
#include "media/image_make.h"
#include "media/mapi_control.h"
#include "platform/ini_file.h"

TfrmImgView::TfrmImgView(QWidget* parent) : QWidget(parent) {
    setObjectName("frmImgView");
    kv::MarkAsForm(this);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout();
    tbEmail = new QToolButton(this);
    tbEmail->setObjectName("tbEmail");
    tbEmail->setText("E-mail");
    tbPrint = new QToolButton(this);
    tbPrint->setObjectName("tbPrint");
    tbPrint->setText("Print");
    bar->addWidget(tbEmail);
    bar->addWidget(tbPrint);
    bar->addStretch(1);
    lay->addLayout(bar);
    ScrollBox = new QScrollArea(this);
    ScrollBox->setObjectName("ScrollBox");
    ScrollBox->setAlignment(Qt::AlignCenter);
    Image1 = new QLabel(ScrollBox);
    Image1->setObjectName("Image1");
    kv::SetDesignClass(Image1, "TImage");
    ScrollBox->setWidget(Image1);
    lay->addWidget(ScrollBox, 1);
    // The filter sits on the label, not on the scroll area, so only a double click on the picture
    // itself reaches ToggleFullScreen.
    Image1->installEventFilter(this);
    connect(tbEmail, &QToolButton::clicked, this, [this] { tbEmailClick(); });
    connect(tbPrint, &QToolButton::clicked, this, [this] { tbPrintClick(); });
    LocalizeForm(this);
    UpdateControls();
}

void TfrmImgView::UpdateControls() {
    const bool have = !picture_.isNull();
    tbEmail->setEnabled(have);
    tbPrint->setEnabled(have);
    Image1->setVisible(have);
}

bool TfrmImgView::ShowFile(const std::string& FileName) {
    // An empty name clears the name, the picture and the label and answers true without any
    // message.
    if (FileName.empty()) {
        fileName_.clear();
        picture_ = QImage();
        Image1->clear();
        UpdateControls();
        return true;
    }
    QImageReader reader(QString::fromStdString(FileName));
    QImage img = reader.read();
    // A file that cannot be read also drops the previous picture, so no old image stays on screen
    // under a cleared name.
    if (img.isNull()) {
        fileName_.clear();
        picture_ = QImage();
        Image1->clear();
        UpdateControls();
        LangMessageBox("IDS_ERR_OPENFILE", "IDS_WARNING", kv::MB_ICONWARNING);
        return false;
    }
    fileName_ = FileName;
    picture_ = std::move(img);
    Image1->setPixmap(QPixmap::fromImage(picture_));
    Image1->resize(picture_.size());   // the scroll box follows the picture
    UpdateControls();
    return true;
}

void TfrmImgView::tbEmailClick() {
    // The mail attaches the file on disk, not picture_, so without a name there is nothing to
    // send.
    if (fileName_.empty()) return;
    TMapiControl mapi;
    mapi.Subject = GetOemStr("title");
    mapi.Body = mapi.Subject;
    if (GOptionIni) mapi.FromName = GOptionIni->ReadString("PictureEmail", "FromName", "");
    mapi.AttachedFiles.push_back(fileName_);
    mapi.ShowDialog = true;
    mapi.Send();   // the composer runs on its own; nothing is shown either way
}

bool TfrmImgView::tbPrintClick(bool Ask) {
    if (picture_.isNull()) return false;
    const bool ok = PrintPicture(picture_, this, Ask);
    // The file is read again after printing. A copy of fileName_ is passed because ShowFile clears
    // fileName_ on a failed read, which would otherwise change its own argument while it runs.
    if (!fileName_.empty()) ShowFile(std::string(fileName_));
    return ok;
}

void TfrmImgView::ToggleFullScreen() {
    // A set hook always wins, even when no picture is loaded.
    if (onFullScreen_) {
        onFullScreen_();
        return;
    }
    // fullScreen_ stops a second host from opening while one is shown; it is reset only by the
    // finished handler.
    if (fullScreen_ || picture_.isNull()) return;
    fullScreen_ = true;
    QWidget* oldParent = ScrollBox->parentWidget();
    auto* lay = qobject_cast<QVBoxLayout*>(layout());
    auto* host = new TfrmFullScreen(window());
    host->setAttribute(Qt::WA_DeleteOnClose);
    auto* hl = new QVBoxLayout(host);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->addWidget(ScrollBox);
    // The QPointer lets the finished handler do nothing if the viewer was destroyed before the
    // host closed.
    QPointer<TfrmImgView> self(this);
    connect(host, &QDialog::finished, this, [self, oldParent, lay] {
        if (!self) return;
        // The scroll box returns to its old parent and to the end of the original layout with
        // stretch 1, as the constructor placed it.
        self->ScrollBox->setParent(oldParent);
        if (lay) lay->addWidget(self->ScrollBox, 1);
        self->ScrollBox->show();
        self->fullScreen_ = false;
    });
    host->ShowOn(FullScreenTarget(this));
}

bool TfrmImgView::eventFilter(QObject* watched, QEvent* e) {
    if (watched == Image1 && e->type() == QEvent::MouseButtonDblClick) {
        ToggleFullScreen();
        return true;
    }
    return QWidget::eventFilter(watched, e);
}
