#pragma once

// An alert's informative text as plain text. QMessageBox::setTextFormat reaches only the main text;
// the informative line stays "auto", which renders anything that looks like HTML, links included,
// and error texts carry outside words (a server's reason phrase, a store's message).

#include <QString>

class QMessageBox;

namespace muvelo {

void setPlainInformativeText(QMessageBox& box, const QString& text);

} // namespace muvelo
