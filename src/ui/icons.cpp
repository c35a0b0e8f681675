#include "ui/icons.h"

#include <QFile>
#include <QFontDatabase>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

namespace nuv {

namespace {

// The family of the embedded icon font, registered on first success.
const QString &iconFamily()
{
    static QString family;
    if (family.isEmpty()) {
        const int id =
            QFontDatabase::addApplicationFont(QStringLiteral(":/nuv/icons/MaterialIcons-Regular.ttf"));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        if (!families.isEmpty())
            family = families.first();
    }
    return family;
}

// Draws the glyph on demand at the size asked, so icons stay sharp at any
// scale.
class GlyphIconEngine : public QIconEngine {
public:
    GlyphIconEngine(Icon icon, QColor color, QColor disabledColor)
        : icon_(icon)
        , color_(color)
        , disabledColor_(disabledColor.isValid() ? disabledColor : withAlpha(color, 0.38))
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        paintIcon(*painter, icon_, rect, mode == QIcon::Disabled ? disabledColor_ : color_);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        QPixmap pixmap(size * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QIconEngine *clone() const override { return new GlyphIconEngine(*this); }
    QString key() const override { return QStringLiteral("nuv-glyph"); }

private:
    static QColor withAlpha(QColor color, qreal alpha)
    {
        color.setAlphaF(float(color.alphaF() * alpha));
        return color;
    }

    Icon icon_;
    QColor color_;
    QColor disabledColor_;
};

} // namespace

bool iconFontAvailable()
{
    return !iconFamily().isEmpty();
}

QFont iconFont(qreal pixelSize)
{
    QFont font(iconFamily());
    font.setPixelSize(std::max(1, qRound(pixelSize)));
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

void paintIcon(QPainter &painter, Icon icon, const QRectF &rect, const QColor &color)
{
    const qreal size = std::min(rect.width(), rect.height());
    if (size <= 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(iconFont(size));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, QString(QChar(char16_t(icon))));
    painter.restore();
}

QPixmap iconPixmap(Icon icon, int size, const QColor &color, qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintIcon(painter, icon, QRectF(0, 0, size, size), color);
    painter.end();
    return pixmap;
}

QIcon makeIcon(Icon icon, const QColor &color, const QColor &disabledColor)
{
    return QIcon(new GlyphIconEngine(icon, color, disabledColor));
}

} // namespace nuv
