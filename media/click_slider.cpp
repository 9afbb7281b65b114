/*
 * Gives a slider a proxy style that changes only the absolute-set-buttons hint, so a left click on
 * the groove jumps the handle straight there.
 */
#include "media/click_slider.h"

#include <QProxyStyle>
#include <QSlider>

namespace kv {
namespace {
class JumpStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // Left button only; every other hint falls through to the base style.
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};
}  // namespace

void JumpToClick(QSlider* Slider) {
    if (!Slider) return;
    // Follows the application's style; the slider owns its proxy.
    auto* style = new JumpStyle();
    // As the slider's child, the style is destroyed together with the slider.
    style->setParent(Slider);
    Slider->setStyle(style);
}
}  // namespace kv
