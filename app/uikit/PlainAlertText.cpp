#include "app/uikit/PlainAlertText.h"

#include <QLabel>
#include <QMessageBox>

namespace muvelo {

void setPlainInformativeText(QMessageBox& box, const QString& text) {
    box.setInformativeText(text);
    // The informative label exists once a text is set; Qt names it so.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
}

} // namespace muvelo
