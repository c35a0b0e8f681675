/*
 * Builds the small widgets of a settings window and paints most of them by hand with theme
 * colours. Setters store a value and then ask for a repaint or rewrite child widgets, and the
 * paint methods read the stored fields, so a state change shows only after such a request. The
 * text field is composed of a painted box, a label, a line edit and an error line, kept in step by
 * one look-updating method that runs on typing, focus changes and programmatic text. Size hints
 * and paint code repeat the same paddings and fonts, so a change to one needs the same change in
 * the other.
 */
#include "ui/settings_views.h"

#include "ui/app_theme.h"
#include "ui/ui_kit.h"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

namespace nuv {

namespace {

// Sets both text roles because labels draw with WindowText and line edits with Text. The palette
// is copied, changed and set back, so the widget's other roles stay as they were.
void setForeground(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

} // namespace

// ---------------------------------------------------------------------------
// SettingsTextField

// The filled box of the field: a light ground with rounded top corners and
// an underline that turns brown with focus and red with an error.
class SettingsTextField::Box : public QFrame {
public:
    // The box keeps a plain pointer to the field, which is also its parent and so outlives it. At
    // this moment field->edit_ does not exist yet; it is read later, in the event handlers.
    Box(SettingsTextField *field)
        : QFrame(field)
        , field_(field)
    {
        setCursor(Qt::IBeamCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // All four corners get the radius of 10. The same path serves as the clip below, so the
        // straight underline follows the curve of the lower corners.
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(path,
                         isEnabled() ? theme::surfaceLow() : theme::withAlpha(theme::surfaceLow(), 0.5));
        const bool focused = field_->edit_->hasFocus();
        // An error wins over focus: a focused field with an error keeps the destructive colour.
        const QColor line = field_->hasError_ ? theme::destructive()
                            : focused         ? theme::primary()
                                              : theme::outline();
        // The underline is 2 thick with focus or an error, otherwise 1. In a focused box 56 high
        // the strip runs from y 54 to 56. The local name hides QWidget::width(), hence
        // this->width() below.
        const qreal width = focused || field_->hasError_ ? 2 : 1;
        painter.setClipPath(path);
        painter.fillRect(QRectF(0, height() - width, this->width(), width), line);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        // Presses that land beside the line edit, on the padding or on the floating label, reach
        // the box. Handing the focus on makes the whole box act as the field.
        field_->edit_->setFocus(Qt::MouseFocusReason);
        QFrame::mousePressEvent(event);
    }

private:
    SettingsTextField *field_;
};

// The members are initialised in the order of their declaration, and the label and the line edit
// take box_ as parent, so box_ has to stay declared before them.
SettingsTextField::SettingsTextField(const QString &label, const QString &hint, bool obscure, QWidget *parent)
    : QWidget(parent)
    , label_(label)
    , hint_(hint)
    , box_(new Box(this))
    , floating_(plainLabel(label, theme::font(12, QFont::Medium), theme::textMuted(), box_))
    , edit_(new QLineEdit(box_))
    , error_(plainLabel(QString(), theme::font(12, QFont::Medium), theme::destructive(), this))
{
    setAccessibleName(label.isEmpty() ? hint : label);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(3);
    outer->addWidget(box_);
    error_->setAccessibleDescription(QStringLiteral("Ошибка поля"));
    error_->setContentsMargins(14, 0, 0, 0);
    error_->hide();
    outer->addWidget(error_);

    auto *layout = new QVBoxLayout(box_);
    layout->setContentsMargins(14, 7, 14, 8);
    layout->setSpacing(0);
    // A press on the label falls through to the box, whose handler focuses the line edit.
    floating_->setAttribute(Qt::WA_TransparentForMouseEvents);
    floating_->setFixedHeight(QFontMetrics(floating_->font()).height());
    // Without the retained size the layout would give away the label's strip each time
    // updateLook() hides it, and the line edit would jump on every focus change.
    QSizePolicy keepRoom = floating_->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    floating_->setSizePolicy(keepRoom);
    layout->addWidget(floating_);
    edit_->setAccessibleName(label.isEmpty() ? hint : label);
    edit_->setAccessibleDescription(hint);
    edit_->setFrame(false);
    edit_->setFont(theme::font(15));
    edit_->setMinimumHeight(26);
    edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; "
                                        "lineedit-password-character: 8226; }"));
    if (obscure)
        edit_->setEchoMode(QLineEdit::Password);
    // Focus events go to the line edit, not to this widget, so the filter is how the field learns
    // of them.
    edit_->installEventFilter(this);
    layout->addWidget(edit_);
    box_->setMinimumHeight(label.isEmpty() ? 44 : 56);
    // textEdited comes from user input only, not from QLineEdit::setText(). A value written by
    // setText() therefore does not return through onEdited_ and cannot start a loop. The look is
    // brought up to date before the callback runs.
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString &text) {
        updateLook();
        if (onEdited_)
            onEdited_(text);
    });
    updateLook();
}

// QLineEdit::setText() moves the cursor to the end, so an equal text is skipped. As no textEdited
// follows a programmatic change, the look has to be updated here.
void SettingsTextField::setText(const QString &text)
{
    if (edit_->text() != text) {
        edit_->setText(text);
        updateLook();
    }
}

QString SettingsTextField::text() const
{
    return edit_->text();
}

// An empty optional clears the error, while an empty string still counts as one and keeps the line
// visible. The box is repainted because its underline reads hasError_.
void SettingsTextField::setErrorText(const std::optional<QString> &error)
{
    hasError_ = error.has_value();
    setLabelText(error_, error.value_or(QString()));
    error_->setVisible(hasError_);
    box_->update();
}

// The error label itself holds the text. hasError_ is needed beside it to tell no error from an
// error with an empty text.
std::optional<QString> SettingsTextField::errorText() const
{
    return hasError_ ? std::optional(error_->text()) : std::nullopt;
}

// The event is only observed and passes on to the line edit. Qt has already moved the focus when
// it sends these events, so hasFocus() gives the new state in updateLook().
bool SettingsTextField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        updateLook();
        box_->update();
    }
    return QWidget::eventFilter(watched, event);
}

// Works from label_, hint_, the focus and the text alone, so it can be called at any time. With
// the label "A" and the hint "B", an empty field without focus shows "A" inside. Focus moves "A"
// above and shows "B" inside. Typed text without focus keeps "A" above in the muted colour.
void SettingsTextField::updateLook()
{
    // Empty and without focus: the label lies in the field; otherwise it
    // floats small above the text, and the hint shows in an empty field.
    // A field without a label shows its hint alone.
    const bool floated = label_.isEmpty() || edit_->hasFocus() || !edit_->text().isEmpty();
    // The floating label keeps its room while the label lies in the field;
    // hidden then, it is not read out beside the field that says the same.
    floating_->setVisible(!label_.isEmpty() && floated);
    // The line edit draws the placeholder only while it is empty, so it may be set even when there
    // is text.
    edit_->setPlaceholderText(floated ? hint_ : label_);
    QPalette palette = edit_->palette();
    palette.setColor(QPalette::PlaceholderText, floated ? theme::textFaint() : theme::textMuted());
    edit_->setPalette(palette);
    setForeground(floating_, edit_->hasFocus() ? theme::primary() : theme::textMuted());
}

// ---------------------------------------------------------------------------
// ReadOnlySetting

ReadOnlySetting::ReadOnlySetting(const QString &label, const QString &value, QWidget *parent)
    : QWidget(parent)
    , label_(label)
{
    setAccessibleDescription(label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setValue(value);
}

// The tooltip carries the whole value, since painting may cut it. The accessible name joins label
// and value, so both are read out together.
void ReadOnlySetting::setValue(const QString &value)
{
    value_ = value;
    setAccessibleName(label_ + QStringLiteral(": ") + value);
    setToolTip(value);
    updateGeometry();
    update();
}

// Room for two value lines is reserved whatever the value, so boxes side by side stay equally
// high. With a label 15 high and a line spacing of 17 the height is 12 + 15 + 4 + 34 + 12 = 77.
// The paddings and fonts must match paintEvent().
QSize ReadOnlySetting::sizeHint() const
{
    const QFontMetrics labelMetrics(theme::font(12, QFont::Medium));
    const QFontMetrics valueMetrics(theme::font(14, QFont::Medium));
    return QSize(280, 12 + labelMetrics.height() + 4 + 2 * valueMetrics.lineSpacing() + 12);
}

// Only the width may shrink, down to 120. The height stays that of the hint, as narrowing changes
// where the value is cut and not how many lines have room.
QSize ReadOnlySetting::minimumSizeHint() const
{
    return QSize(120, sizeHint().height());
}

void ReadOnlySetting::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::outlineFaint(), 1));
    painter.setBrush(theme::surfaceLow());
    // A pen 1 wide is centred on the path. The inset of a half keeps the whole stroke inside the
    // widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);

    const QRectF inner = QRectF(rect()).adjusted(14, 12, -14, -12);
    const QFont labelFont = theme::font(12, QFont::Medium);
    const QFontMetricsF labelMetrics(labelFont);
    painter.setFont(labelFont);
    painter.setPen(theme::textMuted());
    painter.drawText(QRectF(inner.left(), inner.top(), inner.width(), labelMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     labelMetrics.elidedText(label_, Qt::ElideRight, inner.width()));

    // The value on at most two lines, the second cut with an ellipsis.
    const QFont valueFont = theme::font(14, QFont::Medium);
    const QFontMetricsF metrics(valueFont);
    painter.setFont(valueFont);
    painter.setPen(theme::text());
    qreal y = inner.top() + labelMetrics.height() + 4;
    // The layout only finds the line breaks; the text is drawn by the painter, line by line.
    // Breaking inside a word is allowed so that a long path without spaces still wraps.
    QTextLayout layout(value_, valueFont);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (int lineNumber = 0; lineNumber < 2; ++lineNumber) {
        QTextLine line = layout.createLine();
        // An invalid line means that the text is used up. An empty value ends here at once, and
        // only the label is painted.
        if (!line.isValid())
            break;
        line.setLineWidth(inner.width());
        const int start = line.textStart();
        // True on the second line when text is left after it. If the value has 100 characters and
        // the lines take 40 and 38, then 40 + 38 = 78 is below 100 and the line is cut. A second
        // line of 60 reaches 100 and is drawn whole.
        const bool last = lineNumber == 1 && start + line.textLength() < value_.size();
        if (last) {
            // The whole remainder is passed on, not just this line's part: elidedText() adds an
            // ellipsis only to text that does not fit.
            const QString rest = value_.mid(start);
            painter.drawText(QPointF(inner.left(), y + metrics.ascent()),
                             metrics.elidedText(rest, Qt::ElideRight, inner.width()));
        } else {
            // drawText() with a point takes the baseline, so the ascent is added to the top of the
            // line.
            painter.drawText(QPointF(inner.left(), y + metrics.ascent()),
                             value_.mid(start, line.textLength()));
        }
        y += metrics.lineSpacing();
    }
    layout.endLayout();
}

// ---------------------------------------------------------------------------
// SettingsCard

SettingsCard::SettingsCard(const QString &title, const QString &hint, QWidget *parent)
    : QFrame(parent)
    , content_(new QVBoxLayout)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 18);
    layout->setSpacing(6);
    if (!title.isEmpty())
        layout->addWidget(wrappedLabel(title, theme::font(16, QFont::Bold), theme::text(), this));
    if (!hint.isEmpty())
        layout->addWidget(wrappedLabel(hint, theme::font(13), theme::textMuted(), this));
    if (!title.isEmpty() || !hint.isEmpty())
        layout->addSpacing(6);
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(10);
    // content_ was created without a parent; adding it here hands it to the card's layout, which
    // then owns it. Callers add their widgets through content().
    layout->addLayout(content_);
}

void SettingsCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::outlineFaint(), 1));
    painter.setBrush(theme::panelBackground());
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// ---------------------------------------------------------------------------
// ToggleSwitch

ToggleSwitch::ToggleSwitch(const QString &accessibleTitle, QWidget *parent)
    : QAbstractButton(parent)
{
    // Being checkable lets QAbstractButton flip the state on a click and emit toggled(); the class
    // itself only paints isChecked().
    setCheckable(true);
    setAccessibleName(accessibleTitle);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    pressOnEnter(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The track of 50 by 30 with room for the focus ring around it.
constexpr int kToggleRingRoom = 4;

QSize ToggleSwitch::sizeHint() const
{
    return QSize(50 + 2 * kToggleRingRoom, 30 + 2 * kToggleRingRoom);
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track =
        QRectF(rect()).adjusted(kToggleRingRoom, kToggleRingRoom, -kToggleRingRoom, -kToggleRingRoom);
    const bool on = isChecked();
    painter.setPen(on ? Qt::NoPen : QPen(theme::outline(), 2));
    painter.setBrush(on ? theme::primary() : theme::surfaceHigh());
    // The inset of 1 keeps the 2 wide outline inside the track. For a track of 50 by 30 it leaves
    // 48 by 28, and the radius of 14 is half of that height, so the ends are round.
    painter.drawRoundedRect(track.adjusted(1, 1, -1, -1), track.height() / 2 - 1, track.height() / 2 - 1);
    // The knob grows when on. At the hinted size the track spans x 4 to 54: on, the knob is 22
    // wide and spans 28 to 50; off, it is 16 wide and spans 11 to 27.
    const qreal knob = on ? track.height() - 8 : track.height() - 14;
    const qreal x = on ? track.right() - 4 - knob : track.left() + 7;
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? theme::onPrimary() : theme::outline());
    painter.drawEllipse(QRectF(x, track.center().y() - knob / 2, knob, knob));
    if (showsFocusRing(this))
        paintFocusRing(painter, QRectF(rect()), height() / 2.0, theme::primary());
}

// ---------------------------------------------------------------------------
// NavigationEntry

NavigationEntry::NavigationEntry(Icon icon, const QString &label, QWidget *parent)
    : QAbstractButton(parent)
    , icon_(icon)
{
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    pressOnEnter(this);
}

void NavigationEntry::setCurrent(bool current)
{
    if (current_ != current) {
        current_ = current;
        update();
    }
}

// Locking changes the look and the spoken description, not the enabled state. A locked entry still
// emits clicked(), so whoever handles the click has to ask isLocked().
void NavigationEntry::setLocked(bool locked)
{
    if (locked_ != locked) {
        locked_ = locked;
        setAccessibleDescription(locked ? QStringLiteral("Раздел недоступен") : QString());
        update();
    }
}

QSize NavigationEntry::sizeHint() const
{
    return QSize(200, 44);
}

void NavigationEntry::enterEvent(QEnterEvent *event)
{
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void NavigationEntry::leaveEvent(QEvent *event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void NavigationEntry::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The ground is 2 shorter at the top and the bottom, which leaves a gap between entries
    // stacked without spacing.
    const QRectF box = QRectF(rect()).adjusted(0, 2, 0, -2);
    if (current_ || hovered_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(current_ ? theme::primaryContainer() : theme::surfaceHigh());
        painter.drawRoundedRect(box, 12, 12);
    }
    // Locked wins over current for the icon and the text, while the ground above depends on
    // current and hover alone.
    const QColor color = locked_    ? theme::disabled()
                         : current_ ? theme::onPrimaryContainer()
                                    : theme::textMuted();
    paintIcon(painter, locked_ ? Icon::lock : icon_, QRectF(box.left() + 12, box.center().y() - 10, 20, 20),
              color);
    painter.setFont(theme::font(14, current_ ? QFont::Bold : QFont::Medium));
    painter.setPen(locked_ ? theme::disabled() : current_ ? theme::onPrimaryContainer() : theme::text());
    // The text starts 12 after the icon, which spans 12 to 32, and stops 8 before the right edge.
    // In an entry 200 wide it has 148, from 44 to 192.
    const QRectF textBox(box.left() + 44, box.top(), box.width() - 52, box.height());
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(text(), Qt::ElideRight, int(textBox.width())));
    if (showsFocusRing(this))
        paintFocusRing(painter, box, 12, theme::primary());
}

// ---------------------------------------------------------------------------
// SettingsChoiceBox

SettingsChoiceBox::SettingsChoiceBox(const QString &role, QWidget *parent)
    : ChoiceBox(parent)
{
    setAccessibleDescription(role);
    setAccessibleName(role);
    setMinimumHeight(44);
    // The width comes from the minimum contents length of 12 characters instead of the longest
    // entry, so a long name in the list cannot widen the dialog.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(12);
    setFont(theme::font(14));
    setCursor(Qt::PointingHandCursor);
}

// ---------------------------------------------------------------------------
// InfoHint

InfoHint::InfoHint(const QString &message, QWidget *parent)
    : QWidget(parent)
    , message_(message)
{
    setFixedSize(22, 22);
    setAccessibleName(message);
    setAccessibleDescription(QStringLiteral("Подсказка"));
    // Without this attribute Qt sends no hover events, and the tooltip in event() would not
    // appear.
    setAttribute(Qt::WA_Hover);
}

void InfoHint::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintIcon(painter, Icon::infoOutline, QRectF(rect()).adjusted(2, 2, -2, -2), theme::textMuted());
}

bool InfoHint::event(QEvent *event)
{
    // The tooltip comes after a short rest of the pointer, not the
    // application's longer delay.
    if (event->type() == QEvent::HoverEnter) {
        // The timer is bound to this widget and dies with it. The pointer is checked when the time
        // is up, since it may have left by then.
        QTimer::singleShot(kDelayMs, this, [this] {
            if (underMouse())
                QToolTip::showText(mapToGlobal(QPoint(width() / 2, height())), message_, this);
        });
    } else if (event->type() == QEvent::HoverLeave) {
        QToolTip::hideText();
    } else if (event->type() == QEvent::ToolTip) {
        // The application's own tooltip event is consumed here. Left to QWidget, it would be
        // ignored for lack of a tooltip text and go on to the parent, which could show its own.
        return true;
    }
    return QWidget::event(event);
}

// ---------------------------------------------------------------------------
// TextButton

namespace {

constexpr int kTextButtonIcon = 18;
constexpr int kTextButtonGap = 8;

} // namespace

// An invalid colour, the default argument, selects the primary one. The spinner takes its colour
// from color_, so color_ must stay declared before it.
TextButton::TextButton(const QString &label, Icon icon, bool filled, const QColor &color, QWidget *parent)
    : QPushButton(label, parent)
    , icon_(icon)
    , filled_(filled)
    , color_(color.isValid() ? color : theme::primary())
    , spinner_(new Spinner(16, filled ? theme::onPrimary() : color_, this))
{
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    // Inside a dialog a push button is an auto-default button, and Enter in a text field could
    // then press it.
    setAutoDefault(false);
    pressOnEnter(this);
    setFlat(true);
    setFont(theme::font(14, QFont::DemiBold));
    setMinimumHeight(filled ? 42 : 38);
    spinner_->hide();
}

// Leaving the busy state enables the button whatever its state was before. A caller that wants it
// disabled for another reason has to do so after this call.
void TextButton::setBusy(bool busy)
{
    busy_ = busy;
    setEnabled(!busy);
    spinner_->setVisible(busy);
    update();
}

// A label 100 wide gives 100 + 18 + 8 + 38 = 164 for a filled button and 148 for a flat one.
QSize TextButton::sizeHint() const
{
    const int padding = filled_ ? 38 : 22;
    const int width =
        QFontMetrics(font()).horizontalAdvance(text()) + kTextButtonIcon + kTextButtonGap + padding;
    return QSize(width, minimumHeight());
}

QSize TextButton::minimumSizeHint() const
{
    return sizeHint();
}

// Centres icon, gap and label as one group. At a width of 164 with a label of 100 the group is 126
// wide: the icon starts at 19 and the text at 45. Painting and the spinner both take their place
// from here.
QRectF TextButton::iconRect() const
{
    const qreal width = kTextButtonIcon + kTextButtonGap + QFontMetricsF(font()).horizontalAdvance(text());
    const qreal left = (this->width() - width) / 2;
    return QRectF(left, (height() - kTextButtonIcon) / 2.0, kTextButtonIcon, kTextButtonIcon);
}

void TextButton::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    // The spinner is a child widget outside any layout, so it is moved by hand when the button's
    // size shifts the icon.
    spinner_->move(iconRect().center().toPoint() - QPoint(spinner_->width() / 2, spinner_->height() / 2));
}

void TextButton::enterEvent(QEnterEvent *event)
{
    hovered_ = true;
    update();
    QPushButton::enterEvent(event);
}

void TextButton::leaveEvent(QEvent *event)
{
    hovered_ = false;
    update();
    QPushButton::leaveEvent(event);
}

// A busy button is disabled too. The filled one keeps its full text colour while busy and fades
// only when disabled otherwise; the flat one turns grey in both cases.
QColor TextButton::contentColor() const
{
    if (filled_)
        return isEnabled() || busy_ ? theme::onPrimary() : theme::withAlpha(theme::onPrimary(), 0.85);
    return isEnabled() ? color_ : theme::disabled();
}

void TextButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (filled_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(isEnabled() ? (hovered_ ? color_.darker(110) : color_) : theme::disabled());
        painter.drawRoundedRect(box, 12, 12);
    } else if (hovered_ && isEnabled()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::surfaceHigh());
        painter.drawRoundedRect(box, 10, 10);
    }
    // The ring where the keyboard is: on a filled button a light one inside
    // the fill, as on the kit's filled buttons.
    if (showsFocusRing(this)) {
        if (filled_)
            paintFocusRing(painter, QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 10,
                           theme::withAlpha(theme::onPrimary(), 0.85));
        else
            paintFocusRing(painter, QRectF(rect()), 10, color_);
    }
    const QColor content = contentColor();
    const QRectF icon = iconRect();
    // While busy the icon's place stays empty for the spinner, and the label does not move.
    if (!busy_)
        paintIcon(painter, icon_, icon, content);
    painter.setFont(font());
    painter.setPen(content);
    painter.drawText(
        QRectF(icon.right() + kTextButtonGap, 0, width() - icon.right() - kTextButtonGap, height()),
        Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace nuv
