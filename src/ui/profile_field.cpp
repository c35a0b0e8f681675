#include "ui/profile_field.h"

#include "ui/app_theme.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace nuv {

namespace {

constexpr int kDocumentMargin = 2;
constexpr int kBoxPaddingX = 12;
constexpr int kBoxPaddingY = 7;
constexpr qreal kBoxRadius = 10;

} // namespace

// ---------------------------------------------------------------------------
// GrowingTextEdit

GrowingTextEdit::GrowingTextEdit(int minLines, int maxLines, QWidget *parent)
    : QPlainTextEdit(parent)
    , minLines_(std::max(1, minLines))
    , maxLines_(std::max(std::max(1, minLines), maxLines))
    , visibleLines_(minLines_)
{
    setFrameShape(QFrame::NoFrame);
    setFont(theme::font(14));
    document()->setDocumentMargin(kDocumentMargin);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, theme::text());
    colours.setColor(QPalette::PlaceholderText, theme::textFaint());
    setPalette(colours);
    viewport()->setAutoFillBackground(false);
    connect(document(), &QTextDocument::contentsChanged, this, &GrowingTextEdit::updateHeight);
    setFixedHeight(heightForLines(visibleLines_));
}

int GrowingTextEdit::heightForLines(int lines) const
{
    return lines * QFontMetrics(font()).lineSpacing() + 2 * kDocumentMargin;
}

int GrowingTextEdit::countLines(int limit) const
{
    const int width = viewport()->width() - 2 * kDocumentMargin;
    if (document()->isEmpty()) {
        // The hint wraps like text; the field is tall enough to show it.
        if (placeholderText().isEmpty() || width <= 0)
            return 1;
        const QRect bounds = QFontMetrics(font()).boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap,
                                                               placeholderText());
        return std::max(1, bounds.height() / std::max(1, QFontMetrics(font()).lineSpacing()));
    }
    int lines = 0;
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    for (QTextBlock block = document()->firstBlock(); block.isValid() && lines < limit;
         block = block.next()) {
        // Lays the block out when it has not been yet.
        layout->blockBoundingRect(block);
        lines += std::max(1, block.layout()->lineCount());
    }
    return std::max(1, lines);
}

void GrowingTextEdit::updateHeight()
{
    if (updating_)
        return;
    updating_ = true;
    const int needed = countLines(maxLines_ + 1);
    const int lines = std::clamp(needed, minLines_, maxLines_);
    // The scroll bar only when the text is longer than the largest size.
    setVerticalScrollBarPolicy(needed > maxLines_ ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    if (lines != visibleLines_ || height() != heightForLines(lines)) {
        visibleLines_ = lines;
        setFixedHeight(heightForLines(lines));
        updateGeometry();
    }
    updating_ = false;
}

QSize GrowingTextEdit::sizeHint() const
{
    return QSize(200, heightForLines(visibleLines_));
}

QSize GrowingTextEdit::minimumSizeHint() const
{
    return QSize(60, heightForLines(visibleLines_));
}

void GrowingTextEdit::keyPressEvent(QKeyEvent *event)
{
    if (maxLines_ == 1 && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->ignore();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void GrowingTextEdit::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    updateHeight();
}

void GrowingTextEdit::insertFromMimeData(const QMimeData *source)
{
    if (maxLines_ != 1 || !source->hasText()) {
        QPlainTextEdit::insertFromMimeData(source);
        return;
    }
    QString text = source->text();
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(u'\n', u' ');
    text.replace(u'\r', u' ');
    insertPlainText(text);
}

// ---------------------------------------------------------------------------
// ProfileField

// The white rounded box around the text; its outline turns brown and
// thicker while the text has the focus.
class ProfileField::Box : public QWidget {
public:
    explicit Box(QWidget *parent)
        : QWidget(parent)
    {
    }
    void setFocused(bool focused)
    {
        focused_ = focused;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal pen = focused_ ? 2 : 1;
        const QRectF area = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
        painter.setPen(QPen(focused_ ? theme::primary() : theme::outline(), pen));
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(area, kBoxRadius, kBoxRadius);
    }

private:
    bool focused_ = false;
};

ProfileField::ProfileField(const QString &label, const QString &hint, int minLines, int maxLines,
                           QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!label.isEmpty()) {
        label_ = new QLabel(label, this);
        label_->setTextFormat(Qt::PlainText);
        label_->setFont(theme::font(14, QFont::Bold));
        label_->setAccessibleName(label);
        layout->addWidget(label_);
    }
    box_ = new Box(this);
    auto *boxLayout = new QVBoxLayout(box_);
    boxLayout->setContentsMargins(kBoxPaddingX, kBoxPaddingY, kBoxPaddingX - 4, kBoxPaddingY);
    edit_ = new GrowingTextEdit(minLines, maxLines, box_);
    edit_->setPlaceholderText(hint);
    edit_->setAccessibleName(label.isEmpty() ? hint : label);
    edit_->installEventFilter(this);
    boxLayout->addWidget(edit_);
    layout->addWidget(box_);
    if (label_)
        label_->setBuddy(edit_);
    connect(edit_, &QPlainTextEdit::textChanged, this, [this] { emit textChanged(edit_->toPlainText()); });
}

QString ProfileField::text() const
{
    return edit_->toPlainText();
}

void ProfileField::setText(const QString &text)
{
    edit_->setPlainText(text);
}

bool ProfileField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        box_->setFocused(event->type() == QEvent::FocusIn);
    return QWidget::eventFilter(watched, event);
}

} // namespace nuv
