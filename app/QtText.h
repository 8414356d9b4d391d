// Byte strings and Qt text. The stack works with single-byte strings, so each byte maps to
// the character of the same code (Latin-1) and back: what a control holds converts back to
// exactly the bytes that were put in.
#pragma once

#include <QByteArray>
#include <QString>
#include <string>

namespace lp {

inline QString BytesToQString(const std::string& s) {
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// Characters outside Latin-1 become '?', as on a single-byte code page.
inline std::string QStringToBytes(const QString& s) {
    const QByteArray b = s.toLatin1();
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

} // namespace lp
