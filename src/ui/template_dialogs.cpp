/*
 * Builds the windows of the report template wizard and runs them as coroutines. The dialogs keep
 * no wizard state of their own: clicks call TemplateFileStep or TemplateEditorState, whose changed
 * signal leads to refresh(), which rewrites the widgets from that state. Both objects are held by
 * reference and must outlive their dialogs. The ports at the end create a dialog, await its result
 * and delete it, and keep a stack of open dialogs so that the next one gets the topmost as parent.
 * Helpers in the unnamed namespace build the parts that the windows share.
 */
#include "ui/template_dialogs.h"

#include "ui/app_theme.h"
#include "ui/icons.h"
#include "ui/template_page_preview.h"
#include "ui/ui_kit.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextLayout>
#include <QVBoxLayout>

namespace nuv {
namespace {

// Made from a raw code rather than a named enumerator; the «Далее» buttons of both wizard dialogs
// use it.
constexpr Icon kArrowForward = Icon(0xe5c8);

// A rounded box on a light ground with a thin outline.
QWidget *tintedBox(const QString &objectName, const QColor &ground, const QColor &border, QWidget *parent)
{
    // The rule names the object because QLabel is a QFrame too: a bare QFrame selector would draw
    // the border around each label inside the box. HexArgb keeps the alpha of the colours, which
    // the default name format drops.
    auto *box = new QFrame(parent);
    box->setObjectName(objectName);
    box->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 14px; }")
            .arg(objectName, ground.name(QColor::HexArgb), border.name(QColor::HexArgb)));
    return box;
}

// The title of a wizard dialog with its grey note on one line, and the
// close button at the right.
QWidget *headerRow(const QString &title, QLabel *&note, TinyIconButton *&close, QWidget *parent)
{
    // The note and the close button come back through the reference parameters, so the caller can
    // fill and connect them. The row owns both.
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(plainLabel(title, theme::font(20, QFont::Bold), theme::text(), row), 0,
                      Qt::AlignVCenter);
    note = plainLabel(QString(), theme::font(13), theme::textFaint(), row);
    note->setObjectName(QStringLiteral("headerNote"));
    note->setAccessibleDescription(QStringLiteral("Файл отчета"));
    note->setMinimumWidth(40);
    // Ignored takes the note's text out of the width calculation, so a long file name cannot widen
    // the dialog. The stretch gives it what the title and the button leave, and at least 40.
    note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(note, 1, Qt::AlignVCenter);
    close = new TinyIconButton(Icon::close, QStringLiteral("Закрыть"), row);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setFixedSize(32, 32);
    close->setIconSize(QSize(20, 20));
    layout->addWidget(close, 0, Qt::AlignTop);
    return row;
}

// The explanation box and the four steps, shared by the help and the file
// step.
QWidget *explanationBox(QWidget *parent)
{
    QWidget *box =
        tintedBox(QStringLiteral("explanationBox"), theme::withAlpha(theme::primaryContainer(), 0.45),
                  theme::withAlpha(theme::primary(), 0.18), parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(18, 14, 18, 16);
    layout->setSpacing(8);
    auto *head = new QHBoxLayout;
    head->setSpacing(8);
    // The icon stays at the top while the title takes the remaining width and may wrap onto
    // further lines.
    head->addWidget(iconLabel(Icon::info, 20, theme::primary(), box), 0, Qt::AlignTop);
    head->addWidget(wrappedLabel(QStringLiteral("Зачем это нужно и что будет происходить"),
                                 theme::font(15, QFont::Bold), theme::onPrimaryContainer(), box),
                    1);
    layout->addLayout(head);
    for (const QString &text :
         {QStringLiteral(
              "Шаблон — это ваш обычный готовый отчет в Word: с шапкой, типовым текстом, таблицами и "
              "оформлением."),
          QStringLiteral(
              "Программа делает копию этого документа и заменяет в ней только два места: обязательную "
              "область «Результаты» и, если нужно, область «Вопросы». Всё остальное содержимое и "
              "оформление остаются без изменений."),
          QStringLiteral(
              "Шаблон хранится локально, в рабочей папке программы, и никуда не передается с этого "
              "компьютера.")})
        layout->addWidget(wrappedLabel(text, theme::font(13.5), theme::text(), box));
    return box;
}

QWidget *stepsList(QWidget *parent)
{
    auto *list = new QWidget(parent);
    auto *layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(wrappedLabel(QStringLiteral("Что предстоит сделать"), theme::font(15, QFont::Bold),
                                   theme::text(), list));
    const QStringList steps{
        QStringLiteral("Выберите файл отчета, который станет шаблоном."),
        QStringLiteral(
            "Отметьте область «Результаты» — одну строку или несколько. На её место будет подставлен "
            "готовый текст отчета модели после анализа стенограммы."),
        QStringLiteral("При желании отметьте область «Вопросы»: сюда попадут проверочные вопросы из профиля "
                       "обработки. Этот шаг можно пропустить."),
        QStringLiteral("Проверьте пример в Word и сохраните шаблон."),
    };
    // The numbers come from the position in the list, so adding or moving a step renumbers the
    // rest by itself.
    for (int i = 0; i < steps.size(); ++i) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        auto *number =
            plainLabel(QString::number(i + 1), theme::font(12.5, QFont::Bold), theme::primary(), list);
        number->setAlignment(Qt::AlignCenter);
        number->setFixedSize(24, 24);
        // The radius of 12 is half of the fixed 24, which turns the square label into a disc.
        number->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 12px; }")
                                  .arg(theme::primaryContainer().name()));
        row->addWidget(number, 0, Qt::AlignTop);
        row->addWidget(wrappedLabel(steps.at(i), theme::font(13.5), theme::text(), list), 1);
        layout->addLayout(row);
    }
    return list;
}

// A row of the four step chips as plain labels (the file step).
QWidget *plainStepRow(QWidget *parent)
{
    // Nothing is connected to these chips; they only show where the user is. The editor builds its
    // own row with the same labels, so a renamed step has to change in both places.
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    const QStringList labels{QStringLiteral("Файл"), QStringLiteral("Результаты"), QStringLiteral("Вопросы"),
                             QStringLiteral("Сохранение")};
    for (int i = 0; i < labels.size(); ++i) {
        auto *chip = new TemplateStepChip(i + 1, labels.at(i), row);
        // Reachable but not tappable: the chip is disabled as a button yet painted in normal
        // colours, because its painting goes by the reachable flag. Only the first chip is
        // current.
        chip->setChipState(true, false, i == 0, false);
        layout->addWidget(chip);
    }
    layout->addStretch(1);
    return row;
}

// Text of up to `lines` lines, the last one cut with an ellipsis.
class ClampedText : public QWidget {
public:
    // Measuring and painting both use the font set here. lines has to be at least 1: with 0 the
    // test in layoutLines() would not match and nothing would be cut.
    ClampedText(int lines, QWidget *parent)
        : QWidget(parent)
        , lines_(lines)
    {
        setFont(theme::font(13));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    void setText(const QString &text)
    {
        text_ = text;
        setAccessibleName(text);
        // Another text may need another number of lines, so the layout has to ask for the height
        // again.
        updateGeometry();
        update();
    }
    QString text() const { return text_; }
    // Tells the layout to ask heightForWidth(); otherwise the height would come from the size hint
    // and not follow the real width.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // Counts the lines that painting would draw at this width, so three lines with a spacing
        // of 17 give 51. An empty text has no lines and takes no height.
        return int(layoutLines(width).size()) * fontMetrics().lineSpacing();
    }
    // Before the first layout the width may be tiny, so the hint is computed for at least 200.
    // Otherwise a narrow start would ask for too many lines.
    QSize sizeHint() const override { return QSize(200, heightForWidth(std::max(width(), 200))); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(theme::textMuted());
        int y = 0;
        // The lines are broken anew for the real width by the same method that measured the
        // height, so the two cannot disagree.
        for (const QString &line : layoutLines(width())) {
            painter.drawText(QRect(0, y, width(), fontMetrics().lineSpacing()),
                             Qt::AlignLeft | Qt::AlignVCenter, line);
            y += fontMetrics().lineSpacing();
        }
    }

private:
    // Returns the lines as they are to be drawn, at most lines_ of them. It returns none for an
    // empty text or a width of zero or less.
    QStringList layoutLines(int width) const
    {
        QStringList result;
        if (text_.isEmpty() || width <= 0)
            return result;
        QTextLayout layout(text_, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // True for the last allowed line. With lines_ at 3 and two lines collected, 2 + 1 = 3,
            // so everything from the third line's start is fitted into the width. A remainder that
            // fits comes back unchanged, without an ellipsis.
            if (result.size() + 1 == lines_) {
                const QString rest = text_.mid(line.textStart());
                const QString shown = fontMetrics().elidedText(rest, Qt::ElideRight, width);
                result << shown;
                break;
            }
            // A wrapped line can carry the space at which it was broken; trimming removes it.
            result << text_.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        return result;
    }

    int lines_;
    QString text_;
};

// A summary card of the save step.
class AreaCard : public QFrame {
public:
    AreaCard(TemplateArea area, const QString &objectName, QWidget *parent)
        : QFrame(parent)
    {
        setObjectName(objectName);
        // The selector uses the object name, so each card needs its own, and the frames and labels
        // inside do not match this rule.
        setStyleSheet(
            QStringLiteral("QFrame#%1 { background: white; border: 1px solid %2; border-radius: 14px; }")
                .arg(objectName, theme::outlineFaint().name()));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 12, 16, 14);
        layout->setSpacing(8);
        auto *top = new QHBoxLayout;
        top->setSpacing(10);
        // The area's dot: a ground, not a label (the title says the area).
        auto *dot = new QFrame(this);
        dot->setFixedSize(10, 10);
        dot->setStyleSheet(QStringLiteral("QFrame { background: %1; border-radius: 5px; border: none; }")
                               .arg(templateAreaColor(area).name()));
        top->addWidget(dot, 0, Qt::AlignVCenter);
        title_ = plainLabel(QString(), theme::font(14, QFont::Bold), theme::text(), this);
        title_->setStyleSheet(QStringLiteral("border: none;"));
        top->addWidget(title_);
        value_ = plainLabel(QString(), theme::font(13.5), theme::textMuted(), this);
        value_->setObjectName(QStringLiteral("cardValue"));
        value_->setStyleSheet(QStringLiteral("border: none;"));
        top->addWidget(value_, 1);
        layout->addLayout(top);
        snippet_ = new ClampedText(3, this);
        snippet_->setObjectName(QStringLiteral("cardSnippet"));
        layout->addWidget(snippet_);
        // The icon and the text sit in a widget of their own, so one setVisible() in show() hides
        // or shows them together.
        warningRow_ = new QWidget(this);
        auto *warning = new QHBoxLayout(warningRow_);
        warning->setContentsMargins(0, 0, 0, 0);
        warning->setSpacing(6);
        warning->addWidget(iconLabel(Icon::warningAmber, 16, theme::amberText(), warningRow_), 0,
                           Qt::AlignTop);
        warning_ = wrappedLabel(QString(), theme::font(12.5), theme::amberText(), warningRow_);
        warning_->setObjectName(QStringLiteral("cardWarning"));
        warning_->setStyleSheet(QStringLiteral("border: none;"));
        warning->addWidget(warning_, 1);
        layout->addWidget(warningRow_);
    }

    // Fills the card from the editor's data. The name hides QWidget::show() for callers that hold
    // an AreaCard pointer. A missing snippet or warning hides its part and also clears the text,
    // so nothing stale is left behind.
    void show(const TemplateAreaCard &card)
    {
        setLabelText(title_, card.title);
        setLabelText(value_, card.value);
        setAccessibleName(card.title);
        snippet_->setVisible(card.snippet.has_value());
        snippet_->setText(card.snippet.value_or(QString()));
        warningRow_->setVisible(card.warning.has_value());
        setLabelText(warning_, card.warning.value_or(QString()));
    }

private:
    QLabel *title_;
    QLabel *value_;
    ClampedText *snippet_;
    QWidget *warningRow_;
    QLabel *warning_;
};

// A scroll area that shows the dialog's ground through it. It takes no
// focus itself: Tab goes to the controls inside, which it scrolls into view.
QScrollArea *transparentScrollArea(QWidget *body, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body takes the viewport's width, so its labels wrap instead of running past the edge.
    // That is why the horizontal bar can stay off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area becomes the owner of the body. The callers fill the body's layout before
    // this call.
    scroll->setWidget(body);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget(), which switches the automatic background of the body on.
    body->setAutoFillBackground(false);
    body->setAttribute(Qt::WA_TranslucentBackground);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
    return scroll;
}

// Fits a dialog into the parent's window with 40 to spare in each direction, but not below 480 by
// 420. For a window of 1000 by 700 and a wish of 720 by 760 the result is 720 by 660. A window of
// 500 by 400 gives the lower limit, even though that is larger than the window is high. Without a
// parent the wish is taken as it is.
QSize dialogSize(QWidget *parent, QSize most)
{
    const QWidget *window = parent ? parent->window() : nullptr;
    if (!window)
        return most;
    return QSize(std::min(most.width(), window->width() - 40), std::min(most.height(), window->height() - 40))
        .expandedTo(QSize(480, 420));
}

} // namespace

// ---------------------------------------------------------------------------
// Step chip

TemplateStepChip::TemplateStepChip(int number, const QString &label, QWidget *parent)
    : QAbstractButton(parent)
    , number_(number)
{
    setText(label);
    setAccessibleName(label);
    setAccessibleDescription(QStringLiteral("Шаг ") + QString::number(number));
    setFont(theme::font(13.5, QFont::DemiBold));
    // The chip takes focus by Tab but not by a click, so a mouse click leaves the focus where it
    // was.
    setFocusPolicy(Qt::TabFocus);
    pressOnEnter(this);
}

// The look and the behaviour are set apart: reachable, done and current only choose the painting,
// while tappable decides whether the chip reacts. A chip that is not tappable is disabled, which
// also takes it out of the Tab order.
void TemplateStepChip::setChipState(bool reachable, bool done, bool current, bool tappable)
{
    reachable_ = reachable;
    done_ = done;
    current_ = current;
    setEnabled(tappable);
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Mouse events over a chip that cannot be tapped go to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents, !tappable);
    update();
}

// Measured in bold although only the current chip is painted so. Otherwise the row would shift
// whenever another step becomes current. A label 60 wide gives 12 + 22 + 8 + 60 + 14 = 116.
QSize TemplateStepChip::sizeHint() const
{
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    return QSize(12 + 22 + 8 + QFontMetrics(bold).horizontalAdvance(text()) + 14, 36);
}

void TemplateStepChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (current_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::primaryContainer());
        painter.drawRoundedRect(pill, 18, 18);
    } else if (underMouse() && isEnabled()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::surfaceHigh());
        painter.drawRoundedRect(pill, 18, 18);
    }
    // Unreachable wins over current, so such a chip has grey text even on the highlighted ground.
    const QColor content = !reachable_ ? theme::disabled()
                           : current_  ? theme::onPrimaryContainer()
                                       : theme::text();
    // The circle spans x 12 to 34, and the label starts 8 after it, at 42. These numbers are the
    // ones summed up in sizeHint().
    const QRectF circle(12, (height() - 22) / 2.0, 22, 22);
    // A finished step shows a check in place of its number, also when it is the current one; the
    // pill and the bold label then mark it as current.
    if (done_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(reachable_ ? theme::primary() : theme::disabled());
        painter.drawEllipse(circle);
        paintIcon(painter, Icon::check, circle.adjusted(4, 4, -4, -4), Qt::white);
    } else {
        painter.setPen(QPen(current_      ? theme::primary()
                            : !reachable_ ? theme::disabled()
                                          : theme::outline(),
                            1.5));
        painter.setBrush(current_ ? QColor(Qt::white) : QColor(Qt::transparent));
        // The inset is half of the 1.5 wide pen, so the ring's outer edge equals that of the
        // filled circle above.
        painter.drawEllipse(circle.adjusted(0.75, 0.75, -0.75, -0.75));
        painter.setFont(theme::font(12, QFont::Bold));
        painter.setPen(content);
        painter.drawText(circle, Qt::AlignCenter, QString::number(number_));
    }
    QFont label = font();
    label.setWeight(current_ ? QFont::Bold : QFont::DemiBold);
    painter.setFont(label);
    painter.setPen(content);
    painter.drawText(QRectF(circle.right() + 8, 0, width() - circle.right() - 8, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
    if (showsFocusRing(this))
        paintFocusRing(painter, QRectF(rect()), 18, theme::primary());
}

// ---------------------------------------------------------------------------
// Wizard button

WizardButton::WizardButton(const QString &label, Icon icon, Style style, QWidget *parent)
    : QPushButton(label, parent)
    , icon_(icon)
    , style_(style)
    , spinner_(new Spinner(16, style == Style::filled ? QColor(Qt::white) : theme::primary(), this))
{
    setAccessibleName(label);
    setAutoDefault(false);
    pressOnEnter(this);
    setCursor(Qt::PointingHandCursor);
    // The fixed height comes from the style, and sizeHint() returns height(), so this is the one
    // place that sets it.
    setFixedHeight(style == Style::filled ? 44 : 40);
    spinner_->hide();
}

// Use this rather than setText() alone, so that the accessible name follows the visible label. The
// hint depends on the text, hence the new geometry.
void WizardButton::setLabel(const QString &label)
{
    setText(label);
    setAccessibleName(label);
    updateGeometry();
}

// Ending the busy state enables the button in any case, so another reason to keep it disabled has
// to be applied after this call.
void WizardButton::setBusy(bool busy)
{
    busy_ = busy;
    setEnabled(!busy);
    spinner_->setVisible(busy);
    update();
}

// The button's own font() is not set to this one, so measuring, placing the icon and painting all
// have to ask here. Another font in one of them would cut the label or move it off centre.
static QFont buttonFont(WizardButton::Style style)
{
    return style == WizardButton::Style::filled ? theme::font(15, QFont::Bold)
                                                : theme::font(14, QFont::DemiBold);
}

// A label 100 wide gives 20 + 20 + 8 + 100 + 22 = 170: the left margin, the icon, the gap, the
// label and the right margin.
QSize WizardButton::sizeHint() const
{
    return QSize(20 + 20 + 8 + QFontMetrics(buttonFont(style_)).horizontalAdvance(text()) + 22, height());
}

// Centres icon, gap and label as one group. At a width of 170 with a label of 100 the group is 128
// wide and starts at 21. In a button too narrow for that, the icon stays 12 from the left edge and
// the label loses its end.
QRect WizardButton::iconRect() const
{
    const int iconSize = 20;
    const int total = iconSize + 8 + QFontMetrics(buttonFont(style_)).horizontalAdvance(text());
    return QRect(std::max(12, (width() - total) / 2), (height() - iconSize) / 2, iconSize, iconSize);
}

void WizardButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor content;
    if (style_ == Style::filled) {
        // A busy button is disabled but keeps the primary ground, so it does not look switched off
        // while it works. Any other disabled state turns it grey.
        QColor ground = isEnabled() || busy_ ? theme::primary() : QColor(0x9E, 0x94, 0x8E);
        // Pressed is tested before hovered, because the pointer is normally over the button during
        // a press and would hide the darker tone.
        if (isEnabled() && isDown())
            ground = ground.darker(115);
        else if (isEnabled() && underMouse())
            ground = ground.lighter(108);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ground);
        painter.drawRoundedRect(frame, 12, 12);
        content = isEnabled() ? QColor(Qt::white) : theme::withAlpha(Qt::white, 0.85);
    } else {
        painter.setPen(QPen(isEnabled() && underMouse() ? theme::primary() : theme::outline(), 1));
        painter.setBrush(isEnabled() && isDown() ? theme::surfaceLow() : QColor(Qt::white));
        painter.drawRoundedRect(frame, 12, 12);
        content = isEnabled() || busy_ ? theme::primary() : theme::disabled();
    }
    const QRect icon = iconRect();
    // The spinner is placed during painting because setLabel() can change the label's width, and
    // with it the icon's place, while the button is busy.
    if (busy_)
        spinner_->move(icon.center() - QPoint(spinner_->width() / 2, spinner_->height() / 2));
    else
        paintIcon(painter, icon_, icon, content);
    painter.setFont(buttonFont(style_));
    painter.setPen(content);
    // QRect::right() is the last pixel inside, one less than left plus width, so 9 gives a gap of
    // 8. An icon at 21 ends at 40, and the text starts at 49.
    painter.drawText(QRect(icon.right() + 9, 0, width() - icon.right() - 9, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
    // The ring as on the kit's buttons: white inside the filled ground,
    // brown along the outlined edge.
    if (showsFocusRing(this)) {
        if (style_ == Style::filled) {
            // The brush still holds the ground colour. Without the reset the ring would be filled
            // and cover the icon and the label drawn before.
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(theme::withAlpha(Qt::white, 0.7), 1.5));
            painter.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 10, 10);
        } else {
            paintFocusRing(painter, QRectF(rect()), 12, theme::primary());
        }
    }
}

// ---------------------------------------------------------------------------
// Help

QDialog *createTemplateHelpDialog(QWidget *parent)
{
    // The dialog is only built here, not shown. The caller runs it and deletes it.
    auto *dialog = new LightDismissDialog(parent);
    dialog->setObjectName(QLatin1String(kTemplateHelpDialogName));
    dialog->setWindowTitle(QStringLiteral("Шаблон отчета"));
    dialog->setAccessibleName(QStringLiteral("Шаблон отчета"));
    dialog->setStyleSheet(
        QStringLiteral("QDialog#%1 { background: %2; border: 1px solid %3; border-radius: 16px; }")
            .arg(QLatin1String(kTemplateHelpDialogName), theme::panelBackground().name(),
                 theme::outlineFaint().name()));
    dialog->setMaximumSize(620, 700);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(22, 18, 18, 20);
    layout->setSpacing(14);
    auto *header = new DialogHeader(Icon::description, QStringLiteral("Шаблон отчета"), dialog);
    QObject::connect(header, &DialogHeader::closeRequested, dialog, &QDialog::reject);
    layout->addWidget(header);
    auto *body = new QWidget(dialog);
    body->setObjectName(QStringLiteral("helpBody"));
    auto *content = new QVBoxLayout(body);
    content->setContentsMargins(0, 0, 6, 0);
    content->setSpacing(16);
    content->addWidget(explanationBox(body));
    content->addWidget(stepsList(body));
    content->addStretch(1);
    // Header and scroll area are separate items of the dialog's layout, so the title and its close
    // button stay in place while the text scrolls.
    QScrollArea *scroll = transparentScrollArea(body, dialog);
    layout->addWidget(scroll, 1);
    // Text alone: the keyboard reads it by scrolling it.
    ringWhileKeyboardOn(scroll);
    dialog->resize(dialogSize(parent, QSize(620, 560)));
    if (parent) {
        // Centres the dialog over the parent's window. The size must be set before, as it is used
        // here: around a centre of 600, 400 a dialog of 620 by 560 goes to 290, 120.
        const QRect area = parent->window()->geometry();
        dialog->move(area.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    }
    return dialog;
}

// ---------------------------------------------------------------------------
// File step

TemplateFileStepDialog::TemplateFileStepDialog(TemplateFileStep &step, QWidget *parent)
    : QDialog(parent)
    , step_(step)
{
    setObjectName(QLatin1String(kTemplateFileStepDialogName));
    setWindowTitle(QStringLiteral("Разметка шаблона отчета"));
    setAccessibleName(windowTitle());
    setMaximumSize(760, 820);
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 18, 18);
    layout->setSpacing(14);

    // headerRow() sets this pointer through its reference parameter, so it is valid from the next
    // line on.
    TinyIconButton *close = nullptr;
    layout->addWidget(headerRow(QStringLiteral("Разметка шаблона отчета"), headerNote_, close, this));
    close->setOnPressed([this] { reject(); });
    layout->addWidget(plainStepRow(this));

    auto *body = new QWidget(this);
    auto *content = new QVBoxLayout(body);
    content->setContentsMargins(0, 0, 6, 0);
    content->setSpacing(16);
    content->addWidget(explanationBox(body));
    content->addWidget(stepsList(body));

    choose_ = new WizardButton(QStringLiteral("Выбрать файл отчета"), Icon::description,
                               WizardButton::Style::filled, body);
    choose_->setObjectName(QStringLiteral("chooseFileButton"));
    // Choosing and replacing start the same pick(). The dialog does not look at the outcome here;
    // it arrives through the changed signal.
    connect(choose_, &QPushButton::clicked, this, [this] { step_.pick(); });
    content->addWidget(choose_);

    // This box and the choose button stand for the same slot: refresh() shows one of them,
    // depending on whether a file is chosen.
    documentBox_ = tintedBox(QStringLiteral("documentBox"), Qt::white, theme::outline(), body);
    auto *document = new QHBoxLayout(documentBox_);
    document->setContentsMargins(14, 10, 10, 10);
    document->setSpacing(10);
    document->addWidget(iconLabel(Icon::description, 26, theme::primary(), documentBox_), 0,
                        Qt::AlignVCenter);
    documentLabel_ = wrappedLabel(QString(), theme::font(14.5, QFont::Bold), theme::text(), documentBox_);
    documentLabel_->setObjectName(QStringLiteral("documentLabel"));
    documentLabel_->setAccessibleDescription(QStringLiteral("Выбранный файл"));
    documentLabel_->setStyleSheet(QStringLiteral("border: none;"));
    document->addWidget(documentLabel_, 1);
    replace_ = new WizardButton(QStringLiteral("Заменить"), Icon::refresh, WizardButton::Style::outlined,
                                documentBox_);
    replace_->setObjectName(QStringLiteral("replaceFileButton"));
    connect(replace_, &QPushButton::clicked, this, [this] { step_.pick(); });
    document->addWidget(replace_);
    content->addWidget(documentBox_);

    error_ = new InlineStatus(body);
    error_->setObjectName(QStringLiteral("errorStatus"));
    content->addWidget(error_);
    content->addStretch(1);
    // The body goes into the scroll area only after it has been filled. Header and footer stay
    // outside, so the buttons remain in view on a small window.
    layout->addWidget(transparentScrollArea(body, this), 1);

    auto *footer = new QHBoxLayout;
    footer->addStretch(1);
    QPushButton *cancel = flatButton(QStringLiteral("Отмена"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel);
    next_ = new ActionButton(QStringLiteral("Далее"), kArrowForward, false, 140, this);
    next_->setObjectName(QStringLiteral("nextButton"));
    next_->setAutoDefault(false);
    // The first action of the button; the refresh() at the end of the constructor already replaces
    // it according to the step's state.
    next_->setOnPressed([this] {
        if (step_.canProceed())
            accept();
    });
    footer->addWidget(next_);
    layout->addLayout(footer);

    // The connection ends with the dialog. The direct refresh() below is needed as well, since
    // changed only reports later changes.
    connect(&step_, &TemplateFileStep::changed, this, &TemplateFileStepDialog::refresh);
    resize(dialogSize(parent, QSize(720, 760)));
    refresh();
}

// Derives every visible part from the step, so it may run at any time and any number of times.
// Without a file the choose button shows, busy while reading. With a file its box shows, and only
// the replace button is locked during a new read.
void TemplateFileStepDialog::refresh()
{
    setLabelText(headerNote_, step_.headerNote());
    const bool chosen = step_.currentPath().has_value();
    choose_->setVisible(!chosen);
    choose_->setLabel(step_.reading() ? QStringLiteral("Читаем файл…")
                                      : QStringLiteral("Выбрать файл отчета"));
    // Busy also disables the button, so no second pick can start from it during the first read.
    // With false it is enabled again.
    choose_->setBusy(step_.reading() && !chosen);
    documentBox_->setVisible(chosen);
    setLabelText(documentLabel_, step_.documentLabel());
    replace_->setEnabled(!step_.reading());
    error_->showMessage(step_.errorText(), StatusKind::error);
    // The action depends on the state: with nothing to proceed with, the button gets an empty
    // function. A file that becomes unusable thus takes the action away again at the next change.
    next_->setOnPressed(step_.canProceed() ? std::function<void()>([this] { accept(); })
                                           : std::function<void()>());
}

// ---------------------------------------------------------------------------
// Markup editor

TemplateEditorDialog::TemplateEditorDialog(TemplateEditorState &editor, QWidget *parent)
    : QDialog(parent)
    , editor_(editor)
{
    setObjectName(QLatin1String(kTemplateEditorDialogName));
    setWindowTitle(QStringLiteral("Разметка шаблона отчета"));
    setAccessibleName(windowTitle());
    setMaximumSize(1100, 900);
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(12);

    TinyIconButton *close = nullptr;
    layout->addWidget(headerRow(QStringLiteral("Разметка шаблона отчета"), headerNote_, close, this));
    close->setOnPressed([this] { reject(); });

    // Step bar.
    auto *chips = new QHBoxLayout;
    chips->setSpacing(4);
    const QStringList labels{QStringLiteral("Файл"), QStringLiteral("Результаты"), QStringLiteral("Вопросы"),
                             QStringLiteral("Сохранение")};
    for (int i = 0; i < labels.size(); ++i) {
        auto *chip = new TemplateStepChip(i + 1, labels.at(i), this);
        chip->setObjectName(QStringLiteral("stepChip%1").arg(i));
        // The index is captured by value and counts from 0, while the number shown on the chip
        // counts from 1.
        connect(chip, &QAbstractButton::clicked, this, [this, i] { editor_.tapChip(i); });
        chips->addWidget(chip);
        // The position in this list is the link to editor_.chips(): refresh() gives entry i to
        // chip i. Order and length therefore have to agree with what the editor returns.
        chips_ << chip;
        // A line goes between two chips and not after the last, so four chips get three lines.
        if (i + 1 < labels.size()) {
            auto *line = new QFrame(this);
            line->setFixedSize(18, 1);
            line->setStyleSheet(QStringLiteral("background: %1;").arg(theme::outlineFaint().name()));
            chips->addWidget(line, 0, Qt::AlignVCenter);
        }
    }
    chips->addStretch(1);
    layout->addLayout(chips);

    // refresh() picks the pages by number, and the number comes from the order of the addWidget()
    // calls below. A page put in between shifts those after it.
    pages_ = new QStackedWidget(this);
    // Page 0: marking on the preview (steps 1 and 2).
    auto *marking = new QWidget(pages_);
    auto *markingLayout = new QVBoxLayout(marking);
    markingLayout->setContentsMargins(0, 0, 0, 0);
    markingLayout->setSpacing(10);
    // The preview works on the same editor object as this dialog, so both show one markup and
    // nothing has to be copied between them.
    preview_ = new TemplatePagePreview(editor_, marking);
    markingLayout->addWidget(preview_, 1);
    banner_ = new QFrame(marking);
    banner_->setObjectName(QStringLiteral("areaBanner"));
    auto *bannerLayout = new QVBoxLayout(banner_);
    bannerLayout->setContentsMargins(16, 10, 16, 10);
    bannerLayout->setSpacing(6);
    bannerText_ = wrappedLabel(QString(), theme::font(14, QFont::Medium), theme::text(), banner_);
    bannerText_->setObjectName(QStringLiteral("bannerText"));
    bannerText_->setAccessibleDescription(QStringLiteral("Разметка области"));
    bannerText_->setStyleSheet(QStringLiteral("border: none; background: transparent;"));
    bannerLayout->addWidget(bannerText_);
    // Icon and note share this widget, so refreshBanner() can hide both at once when there is no
    // note.
    bannerNoteRow_ = new QWidget(banner_);
    auto *noteLayout = new QHBoxLayout(bannerNoteRow_);
    noteLayout->setContentsMargins(0, 0, 0, 0);
    noteLayout->setSpacing(6);
    noteLayout->addWidget(iconLabel(Icon::warningAmber, 15, theme::textMuted(), bannerNoteRow_), 0,
                          Qt::AlignTop);
    bannerNote_ = wrappedLabel(QString(), theme::font(12.5), theme::textMuted(), bannerNoteRow_);
    bannerNote_->setObjectName(QStringLiteral("bannerNote"));
    bannerNote_->setTextInteractionFlags(Qt::TextSelectableByMouse); // the sample's path, to copy
    bannerNote_->setStyleSheet(QStringLiteral("border: none; background: transparent;"));
    noteLayout->addWidget(bannerNote_, 1);
    bannerLayout->addWidget(bannerNoteRow_);
    markingLayout->addWidget(banner_);
    pages_->addWidget(marking);

    // Page 1: the offer of a «Вопросы» area.
    auto *offerPage = new QWidget(pages_);
    auto *offerLayout = new QVBoxLayout(offerPage);
    offerLayout->setContentsMargins(0, 8, 0, 0);
    offer_ = tintedBox(QStringLiteral("questionsOffer"), templateAreaTint(TemplateArea::questions),
                       theme::withAlpha(templateAreaColor(TemplateArea::questions), 0.3), offerPage);
    auto *offerBox = new QVBoxLayout(offer_);
    offerBox->setContentsMargins(20, 16, 20, 18);
    offerBox->setSpacing(10);
    offerBox->addWidget(wrappedLabel(QStringLiteral("Добавить область «Вопросы»?"),
                                     theme::font(17, QFont::Bold), theme::text(), offer_));
    offerBox->addWidget(
        wrappedLabel(QStringLiteral("Необязательно. Сюда будут подставлены проверочные вопросы из "
                                    "профиля обработки. Если область не нужна — просто нажмите "
                                    "«Далее»."),
                     theme::font(14), theme::text(), offer_));
    auto *add = new ActionButton(QStringLiteral("Добавить"), Icon::add, false, 160, offer_);
    add->setObjectName(QStringLiteral("addQuestionsButton"));
    // This page passes true and the page for a decided step passes false. The call is the same
    // otherwise, so the argument has to stay with its page.
    add->setOnPressed([this] { editor_.addQuestionsArea(true); });
    offerBox->addWidget(add, 0, Qt::AlignLeft);
    offerLayout->addWidget(offer_);
    offerLayout->addStretch(1);
    pages_->addWidget(offerPage);

    // Page 2: no «Вопросы» area, decided.
    skipped_ = new QWidget(pages_);
    auto *skippedLayout = new QVBoxLayout(skipped_);
    skippedLayout->setContentsMargins(0, 8, 0, 0);
    skippedLayout->setSpacing(12);
    auto *skippedStatus =
        new InlineStatus(QStringLiteral("Область «Вопросы» не добавлена. Шаблон будет сохранен без неё."),
                         false, false, skipped_);
    skippedStatus->setObjectName(QStringLiteral("questionsSkipped"));
    skippedLayout->addWidget(skippedStatus);
    auto *addArea = new WizardButton(QStringLiteral("Добавить область"), Icon::add,
                                     WizardButton::Style::outlined, skipped_);
    addArea->setObjectName(QStringLiteral("addQuestionsAreaButton"));
    connect(addArea, &QPushButton::clicked, this, [this] { editor_.addQuestionsArea(false); });
    skippedLayout->addWidget(addArea, 0, Qt::AlignLeft);
    skippedLayout->addStretch(1);
    pages_->addWidget(skipped_);

    // Page 3: saving.
    savePage_ = new QWidget(pages_);
    auto *saveLayout = new QVBoxLayout(savePage_);
    saveLayout->setContentsMargins(0, 8, 6, 0);
    saveLayout->setSpacing(14);
    saveLayout->addWidget(wrappedLabel(QStringLiteral("Название шаблона"), theme::font(13, QFont::DemiBold),
                                       theme::textMuted(), savePage_));
    name_ = new QLineEdit(editor_.name(), savePage_);
    name_->setObjectName(QStringLiteral("templateNameField"));
    name_->setAccessibleName(QStringLiteral("Название шаблона"));
    name_->setFont(theme::font(15));
    name_->setMinimumHeight(44);
    // The pencil in front is a button of the field's own: it carries the
    // field's name and puts the cursor into the field.
    QAction *pencil = name_->addAction(makeIcon(Icon::edit, theme::textMuted()), QLineEdit::LeadingPosition);
    pencil->setText(QStringLiteral("Название шаблона"));
    pencil->setToolTip(QStringLiteral("Название шаблона"));
    connect(pencil, &QAction::triggered, name_, [this] { name_->setFocus(Qt::OtherFocusReason); });
    name_->setStyleSheet(
        QStringLiteral("QLineEdit { background: white; border: 1px solid %1; border-radius: 10px;"
                       " padding: 0 10px; }"
                       "QLineEdit:focus { border: 2px solid %2; }")
            .arg(theme::outline().name(), theme::primary().name()));
    // Only typing is reported. When refresh() writes the editor's name into the field, no
    // textEdited follows, and the value does not travel back to the editor.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString &text) { editor_.setName(text); });
    saveLayout->addWidget(name_);
    questionsCard_ = new AreaCard(TemplateArea::questions, QStringLiteral("questionsCard"), savePage_);
    saveLayout->addWidget(questionsCard_);
    resultsCard_ = new AreaCard(TemplateArea::results, QStringLiteral("resultsCard"), savePage_);
    saveLayout->addWidget(resultsCard_);
    saveLayout->addStretch(1);
    // Page 3 is the scroll area around savePage_, not savePage_ itself, which becomes a child of
    // that area.
    pages_->addWidget(transparentScrollArea(savePage_, pages_));
    layout->addWidget(pages_, 1);

    error_ = new InlineStatus(this);
    error_->setObjectName(QStringLiteral("errorStatus"));
    layout->addWidget(error_);

    // Footer.
    auto *footer = new QHBoxLayout;
    footer->setSpacing(8);
    previewButton_ = new WizardButton(QStringLiteral("Посмотреть в документе"), Icon::openInNew,
                                      WizardButton::Style::outlined, this);
    previewButton_->setObjectName(QStringLiteral("previewButton"));
    connect(previewButton_, &QPushButton::clicked, this, [this] { editor_.createAndOpenPreview(); });
    footer->addWidget(previewButton_);
    footer->addStretch(1);
    back_ = flatButton(QStringLiteral("Назад"), this);
    back_->setObjectName(QStringLiteral("backButton"));
    connect(back_, &QPushButton::clicked, this, [this] { editor_.back(); });
    footer->addWidget(back_);
    // This button and the save button share the right end of the footer. They get their actions in
    // refreshFooter(), not here, and only one of them is visible at a time.
    next_ = new ActionButton(QStringLiteral("Далее"), kArrowForward, false, 140, this);
    next_->setObjectName(QStringLiteral("nextButton"));
    next_->setAutoDefault(false);
    footer->addWidget(next_);
    save_ = new ActionButton(QStringLiteral("Сохранить шаблон"), Icon::save, false, 210, this);
    save_->setObjectName(QStringLiteral("saveButton"));
    save_->setAutoDefault(false);
    footer->addWidget(save_);
    layout->addLayout(footer);

    connect(&editor_, &TemplateEditorState::changed, this, &TemplateEditorDialog::refresh);
    // The editor closes the dialog through accept(), which does not pass the test in reject(). A
    // close requested by the editor therefore works even while saving() is still true.
    connect(&editor_, &TemplateEditorState::closeRequested, this, &QDialog::accept);
    resize(dialogSize(parent, QSize(1100, 900)));
    // Has to stay last: it uses nearly every widget created above, so a call before they exist
    // would follow unset pointers.
    refresh();
}

TemplateEditorDialog::~TemplateEditorDialog() = default;

void TemplateEditorDialog::keyPressEvent(QKeyEvent *event)
{
    // Escape would close the editor and drop the markup; the close button
    // is there for that.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The close button comes here, and so does the window's own close, as QDialog handles that through
// reject() and stays open when it is still visible afterwards. While a save is running nothing is
// closed, so the dialog remains until the editor has finished.
void TemplateEditorDialog::reject()
{
    if (editor_.saving())
        return;
    QDialog::reject();
}

// Runs after each change of the editor and rewrites the whole dialog from it. The order within
// matters little, since each part reads the editor and not the other widgets.
void TemplateEditorDialog::refresh()
{
    setLabelText(headerNote_, editor_.headerNote());
    const QList<TemplateEditorChip> chips = editor_.chips();
    for (int i = 0; i < chips.size(); ++i) {
        const TemplateEditorChip &chip = chips.at(i);
        // The first chip can be tapped at any time, even as the current one. The others can only
        // when they are reachable and not current: with step 2 current and step 3 reachable, chip
        // 3 reacts and chip 2 does not.
        chips_[i]->setChipState(chip.reachable, chip.done, chip.current,
                                i == 0 || (chip.reachable && !chip.current));
    }
    const int step = editor_.step();
    // The preview is asked for first, because step 2 shows it too once there is something to mark.
    // Without it, step 2 leads to the offer, page 1, or after a decision to page 2. What remains
    // is the save page.
    if (editor_.showsPreview())
        pages_->setCurrentIndex(0);
    else if (step == 2)
        pages_->setCurrentIndex(editor_.questionsDecided() ? 2 : 1);
    else
        pages_->setCurrentIndex(3);
    preview_->refresh();
    refreshBanner();
    refreshCards();
    // Written only when different: during typing the two are equal, and setting the text again
    // would throw the cursor to the end.
    if (name_->text() != editor_.name())
        name_->setText(editor_.name());
    // A note the area's banner does not show (the sample report's, with
    // its file, on the save step or beside an insertion point) stands in
    // the status line, so it is never lost.
    std::optional<QString> note = editor_.noteText();
    if (note && editor_.showsPreview()) {
        const TemplateArea area = editor_.step() == 2 ? TemplateArea::questions : TemplateArea::results;
        // Equal texts mean that the banner already shows the note, so the status line drops it.
        // This looks at the same area as refreshBanner(), and the two choices have to stay alike.
        if (editor_.areaBanner(area).note == note)
            note.reset();
    }
    // There is one status line for both, and an error takes it before a note. When neither is set,
    // an empty note is passed on, which replaces the message of the previous state.
    if (editor_.errorText())
        error_->showMessage(editor_.errorText(), StatusKind::error);
    else
        error_->showMessage(note, StatusKind::info);
    refreshFooter();
}

// Does nothing while another page is in front, as the banner lies on page 0. Its colours are
// rebuilt each time because the same frame serves both areas: questions on step 2, results
// otherwise.
void TemplateEditorDialog::refreshBanner()
{
    if (!editor_.showsPreview())
        return;
    const TemplateArea area = editor_.step() == 2 ? TemplateArea::questions : TemplateArea::results;
    const TemplateAreaBanner banner = editor_.areaBanner(area);
    // The ground is opaque and uses the plain colour name, while the border needs HexArgb to keep
    // its alpha of 0.35.
    banner_->setStyleSheet(QStringLiteral("QFrame#areaBanner { background: %1; border: 1px solid %2;"
                                          " border-radius: 12px; }")
                               .arg(templateAreaTint(area).name(),
                                    theme::withAlpha(templateAreaColor(area), 0.35).name(QColor::HexArgb)));
    setLabelText(bannerText_, banner.text);
    bannerNoteRow_->setVisible(banner.note.has_value());
    setLabelText(bannerNote_, banner.note.value_or(QString()));
}

// The cards are seen on step 3 only, so the summaries are not asked for on the others. Entering
// that step runs refresh(), which fills them.
void TemplateEditorDialog::refreshCards()
{
    if (editor_.step() != 3)
        return;
    // The casts hold because the constructor creates both cards as AreaCard. That type lives in
    // this file's unnamed namespace, and the cast is needed to reach its show() with the card's
    // data.
    static_cast<AreaCard *>(questionsCard_)->show(editor_.areaCard(TemplateArea::questions));
    static_cast<AreaCard *>(resultsCard_)->show(editor_.areaCard(TemplateArea::results));
}

void TemplateEditorDialog::refreshFooter()
{
    // Without a results area there is nothing to preview, so the button is hidden rather than
    // disabled.
    previewButton_->setVisible(editor_.effectiveResults().has_value());
    previewButton_->setLabel(editor_.previewBusy() ? QStringLiteral("Создаем пример…")
                                                   : QStringLiteral("Посмотреть в документе"));
    // Set on every refresh: true disables the button and starts the spinner, false enables it
    // again once the sample is ready.
    previewButton_->setBusy(editor_.previewBusy());
    // Despite its name this tells that the save step is showing; whether a save is running is
    // editor_.saving(), used below.
    const bool saving = editor_.step() == 3;
    next_->setVisible(!saving);
    save_->setVisible(saving);
    // An empty function takes the action away while the editor cannot go on. As this runs after
    // each change, the action returns as soon as the step is complete.
    next_->setOnPressed(editor_.canGoNext() ? std::function<void()>([this] { editor_.next(); })
                                            : std::function<void()>());
    save_->setLabel(editor_.saving() ? QStringLiteral("Сохраняем…") : QStringLiteral("Сохранить шаблон"));
    // While a save runs the button has no action, so a second press cannot start another one.
    save_->setOnPressed(editor_.saving() ? std::function<void()>()
                                         : std::function<void()>([this] { editor_.save(); }));
}

// ---------------------------------------------------------------------------
// Ports

DesktopTemplateWizardPorts::DesktopTemplateWizardPorts(QWidget *parent)
    : parent_(parent)
{
}

// Searches from the newest dialog back to the oldest and skips those already destroyed, whose
// QPointer has become null. With the editor open, a question gets the editor as parent and lies
// above it; with none open, the parent given at construction is used.
QWidget *DesktopTemplateWizardPorts::owner() const
{
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (*it)
            return *it;
    }
    return parent_;
}

QCoro::Task<bool> DesktopTemplateWizardPorts::confirm(QString title, QString text, QString actionWord)
{
    // Not a coroutine itself: it hands on the task of confirmAction(). The owner is therefore
    // looked up at the moment of the call, and the strings are moved on.
    return confirmAction(owner(), std::move(title), std::move(text), std::move(actionWord));
}

QCoro::Task<> DesktopTemplateWizardPorts::showHelp()
{
    // The dialog can be destroyed together with its parent while the coroutine waits. The QPointer
    // then becomes null, and the delete below does nothing. The help is not put into open_, so it
    // does not become the parent of another dialog.
    QPointer<QDialog> dialog = createTemplateHelpDialog(owner());
    co_await runDialog(dialog);
    delete dialog;
}

QCoro::Task<std::optional<QString>> DesktopTemplateWizardPorts::runFileStep(TemplateFileStep &step)
{
    QPointer<QDialog> dialog = new TemplateFileStepDialog(step, owner());
    // Entered before the wait, so that a question raised while this dialog is open finds it
    // through owner().
    open_.append(QPointer<QWidget>(dialog.data()));
    const int result = co_await runDialog(dialog);
    // Works also when the dialog was destroyed during the wait: both this pointer and the entry
    // are null then and compare equal. The entry would otherwise stay in the list for good.
    open_.removeAll(QPointer<QWidget>(dialog.data()));
    delete dialog;
    std::optional<QString> chosen;
    // The path is returned only after an accepted dialog and only if the step still allows it; a
    // cancelled one gives an empty optional. The step belongs to the caller, so it can be read
    // after the dialog is deleted.
    if (result == QDialog::Accepted && step.canProceed())
        chosen = step.currentPath();
    co_return chosen;
}

// Takes the editor by reference, and a coroutine keeps only that reference. The caller has to hold
// the editor until the task is done. No result is returned, so the outcome has to be read from the
// editor.
QCoro::Task<> DesktopTemplateWizardPorts::runEditor(TemplateEditorState &editor)
{
    QPointer<QDialog> dialog = new TemplateEditorDialog(editor, owner());
    open_.append(QPointer<QWidget>(dialog.data()));
    co_await runDialog(dialog);
    // Taken off the list before the delete, so owner() falls back to the dialog below or to
    // parent_ from here on.
    open_.removeAll(QPointer<QWidget>(dialog.data()));
    // The dialog shows the editor's state, which ends with this call.
    delete dialog;
}

} // namespace nuv
