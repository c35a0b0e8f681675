/*
 * Builds the read-only help dialogs and runs one from showing to deletion. A create function fills
 * a header and a column of wrapped labels that have no parent yet, and the HelpDialog constructor
 * adopts both, the column as the body of its scroll area. The close button has to be handed over
 * afterwards, as only setCloseButton connects it. runHelpDialog then sizes the dialog over the
 * parent's window, waits for it to close and deletes it. Sizing measures the laid-out text, so it
 * has to follow changes to the content, as when the authors section opens or folds.
 */
#include "ui/help_dialogs.h"

#include "editors/help_texts.h"
#include "ui/app_theme.h"
#include "ui/icons.h"
#include "ui/ui_kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace nuv {

namespace {

// The right side of the dialog gets 8 less than this, 16, because column() leaves another 10 to
// the right of the text inside the scroll area.
constexpr int kMarginX = 24;
constexpr int kMarginTop = 20;
constexpr int kMarginBottom = 22;

QLabel *heading(const QString &text, QWidget *parent)
{
    return wrappedLabel(text, theme::font(15, QFont::Bold), theme::text(), parent);
}

QLabel *paragraph(const QString &text, QWidget *parent)
{
    return wrappedLabel(text, theme::font(14), theme::text(), parent);
}

// "1." and the item's text beside it, for each item.
QWidget *numberedList(const QStringList &items, QWidget *parent)
{
    auto *list = new QWidget(parent);
    auto *layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    for (int i = 0; i < items.size(); ++i) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        // Indexes run from 0, the printed numbers from 1: items[0] stands beside "1.".
        auto *number = wrappedLabel(QStringLiteral("%1.").arg(i + 1), theme::font(14, QFont::DemiBold),
                                    theme::primary(), list);
        // The number stays on one line in a fixed 22 wide column, flush right, so the dots line up
        // and the texts begin at the same x (22 plus the spacing of 8) whether the number has one
        // digit or two.
        number->setWordWrap(false);
        number->setFixedWidth(22);
        number->setAlignment(Qt::AlignRight | Qt::AlignTop);
        row->addWidget(number, 0, Qt::AlignTop);
        row->addWidget(paragraph(items[i], list), 1);
        layout->addLayout(row);
    }
    return list;
}

// Both parameters are outputs: the new widget comes back through content as well as by return, and
// layout is where the caller adds its rows. The widget has no parent, so it belongs to the caller
// until a HelpDialog takes it as its body.
QWidget *column(QWidget *&content, QVBoxLayout *&layout)
{
    content = new QWidget;
    content->setAutoFillBackground(false);
    layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 4, 10, 4);
    layout->setSpacing(8);
    return content;
}

// A title and the close button, the head of a help dialog without an icon.
QWidget *titleRow(const QString &title, TinyIconButton *&close)
{
    auto *row = new QWidget;
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto *line = new QHBoxLayout;
    line->setSpacing(12);
    auto *label = wrappedLabel(title, theme::font(20, QFont::Bold), theme::text(), row);
    label->setWordWrap(false);
    line->addWidget(label, 1);
    // Handed out through the close parameter. It does nothing when pressed until the caller passes
    // it to setCloseButton.
    close = new TinyIconButton(Icon::close, QStringLiteral("Закрыть"), row);
    close->setFixedSize(32, 32);
    close->setIconSize(QSize(20, 20));
    line->addWidget(close, 0, Qt::AlignTop);
    layout->addLayout(line);
    layout->addWidget(divider(row));
    return row;
}

} // namespace

// ---------------------------------------------------------------------------
// HelpDialog

HelpDialog::HelpDialog(QWidget *header, QWidget *body, QWidget *parent)
    : LightDismissDialog(parent)
    , scroll_(new QScrollArea(this))
    , header_(header)
{
    // paintEvent fills only a rounded rectangle; without this attribute the corners outside it
    // would show as an opaque square.
    setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMarginX, kMarginTop, kMarginX - 8, kMarginBottom);
    layout->setSpacing(14);
    header_->setParent(this);
    layout->addWidget(header_);
    // The body follows the width of the viewport, so its labels wrap anew instead of being cut
    // off; the horizontal bar is switched off below and could not reach the hidden part.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area owns the body from here. The body should have its layout by now, as
    // QScrollArea expects; column() sets it at creation.
    scroll_->setWidget(body);
    // The body lies on the dialog's own ground.
    setScrollGround(scroll_, theme::panelBackground());
    layout->addWidget(scroll_, 1);
    // The keyboard reads the text by scrolling it.
    ringWhileKeyboardOn(scroll_);
}

// The button closes the dialog through reject(), the way QDialog treats Escape. Null is accepted
// and connects nothing.
void HelpDialog::setCloseButton(TinyIconButton *button)
{
    close_ = button;
    if (close_)
        close_->setOnPressed([this] { reject(); });
}

// Sizes the dialog for its present content and centres it, so it may be called again while the
// dialog is open. Expects a top-level window, whose geometry is in screen coordinates; with null
// the screen's free area is used.
void HelpDialog::placeOver(QWidget *window)
{
    anchor_ = window;
    QRect area = window ? window->geometry() : QRect();
    if (!area.isValid() && screen())
        area = screen()->availableGeometry();
    // A window 1000 by 700 allows 944 by 644, which gives a width of 560 and a height of up to
    // 644. The lower limits win in a small window: 300 wide leaves 244, but the dialog is still
    // 280 wide and the inset shrinks.
    const int width = std::clamp(area.width() - 2 * kInset, 280, kMaxWidth);
    const int maxHeight = std::clamp(area.height() - 2 * kInset, 200, kMaxHeight);
    const QMargins margins = layout()->contentsMargins();
    // The scroll bar's width is taken off even if no bar will show. The text is thus measured at
    // its narrowest; without the bar it has more room and needs no more height.
    const int bodyWidth =
        width - margins.left() - margins.right() - scroll_->verticalScrollBar()->sizeHint().width();
    QWidget *content = scroll_->widget();
    // The height of wrapped text depends on its width, so the size hint alone could be wrong; it
    // serves only for content whose height does not vary with width.
    const int bodyHeight =
        content->hasHeightForWidth() ? content->heightForWidth(bodyWidth) : content->sizeHint().height();
    const int headerHeight =
        header_->hasHeightForWidth() ? header_->heightForWidth(bodyWidth) : header_->sizeHint().height();
    // With a header of 40 and a body of 300 this is 20 + 40 + 14 + 300 + 22 + 2 = 398. If the sum
    // exceeds maxHeight, the dialog stops there and the body scrolls.
    const int wanted = margins.top() + headerHeight + layout()->spacing() + bodyHeight + margins.bottom() + 2;
    const int height = std::min(wanted, maxHeight);
    resize(width, height);
    move(area.center() - QPoint(width / 2, height / 2));
}

void HelpDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::outline(), 1));
    painter.setBrush(theme::panelBackground());
    // The half-pixel inset puts the one-pixel outline on whole pixels, so antialiasing does not
    // smear it over two or clip it at the edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
}

// ---------------------------------------------------------------------------
// The three dialogs

HelpDialog *createGeneralHelpDialog(QWidget *parent)
{
    using namespace help_text;
    auto *header = new DialogHeader(Icon::helpOutline, kHelpTitle);
    QWidget *content = nullptr;
    QVBoxLayout *layout = nullptr;
    column(content, layout);
    layout->setSpacing(10);

    layout->addWidget(heading(kPurposeHeading, content));
    layout->addWidget(paragraph(kPurposeText, content));
    layout->addSpacing(6);
    layout->addWidget(heading(kStepsHeading, content));
    layout->addWidget(numberedList(workSteps(), content));
    layout->addSpacing(6);

    // "Авторы": collapsed whenever the dialog opens.
    auto *toggle = new QToolButton(content);
    toggle->setObjectName(QStringLiteral("authorsToggle"));
    toggle->setText(kAuthorsHeading);
    toggle->setAccessibleName(kAuthorsHeading);
    toggle->setAccessibleDescription(QStringLiteral("Раскрыть или свернуть раздел"));
    toggle->setCheckable(true);
    toggle->setChecked(false);
    pressOnEnter(toggle);
    toggle->setAutoRaise(true);
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setFont(theme::font(15, QFont::Bold));
    toggle->setIconSize(QSize(20, 20));
    // The icon for the folded state has to be set here, since the handler below swaps it only when
    // the state changes.
    toggle->setIcon(makeIcon(Icon::chevronRight, theme::text()));
    // The focus ring: the button takes the focus from Tab only (a tool
    // button's focus policy), so :focus is the keyboard's.
    toggle->setStyleSheet(QStringLiteral("QToolButton { border: 2px solid transparent; border-radius: 8px;"
                                         " padding: 0 4px 0 0; color: %1; }"
                                         "QToolButton:focus { border-color: %2; }")
                              .arg(theme::text().name(), theme::primary().name()));
    layout->addWidget(toggle, 0, Qt::AlignLeft);
    auto *authorsBox = new QWidget(content);
    authorsBox->setObjectName(QStringLiteral("authorsList"));
    auto *authorsLayout = new QVBoxLayout(authorsBox);
    authorsLayout->setContentsMargins(26, 0, 0, 0);
    authorsLayout->setSpacing(4);
    for (const HelpAuthor &author : authors())
        authorsLayout->addWidget(paragraph(author.name + QStringLiteral(" — ") + author.email, authorsBox));
    // Hidden explicitly, so showing the dialog does not reveal it. The layout gives a hidden
    // widget no room, and the first measurement leaves the authors out.
    authorsBox->hide();
    layout->addWidget(authorsBox);
    // The stretch takes the spare height when the viewport is taller than the text, which keeps
    // the rows together at the top.
    layout->addStretch(1);

    auto *dialog = new HelpDialog(header, content, parent);
    dialog->setObjectName(QLatin1String(kGeneralHelpObjectName));
    dialog->setAccessibleName(kHelpTitle);
    dialog->setWindowTitle(kHelpTitle);
    dialog->setCloseButton(header->closeButton());
    // The list's visibility changes before placeOver, which measures the content: the dialog grows
    // or shrinks with the list and is centred again. With the dialog as context object the
    // connection ends with it, and the captured widgets are its descendants.
    QObject::connect(toggle, &QToolButton::toggled, dialog, [dialog, toggle, authorsBox](bool open) {
        authorsBox->setVisible(open);
        toggle->setIcon(makeIcon(open ? Icon::expandMore : Icon::chevronRight, theme::text()));
        dialog->placeOver(dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr);
    });
    return dialog;
}

HelpDialog *createTokenEstimateHelpDialog(QWidget *parent, qint64 contextSize)
{
    using namespace help_text;
    TinyIconButton *close = nullptr;
    QWidget *header = titleRow(kTokenHelpTitle, close);
    QWidget *content = nullptr;
    QVBoxLayout *layout = nullptr;
    column(content, layout);
    layout->setSpacing(6);
    bool first = true;
    for (const HelpSection &section : tokenEstimateSections(contextSize)) {
        // The extra 10 goes between sections only, on top of the layout's spacing of 6: three
        // sections get two such gaps, and none stands above the first.
        if (!first)
            layout->addSpacing(10);
        first = false;
        layout->addWidget(heading(section.heading, content));
        for (const QString &line : section.lines)
            layout->addWidget(paragraph(line, content));
    }
    layout->addSpacing(14);
    layout->addWidget(wrappedLabel(kTokenFootnote, theme::font(12), theme::textFaint(), content));
    layout->addStretch(1);

    auto *dialog = new HelpDialog(header, content, parent);
    dialog->setObjectName(QLatin1String(kTokenHelpObjectName));
    dialog->setAccessibleName(kTokenHelpTitle);
    dialog->setWindowTitle(kTokenHelpTitle);
    dialog->setCloseButton(close);
    return dialog;
}

HelpDialog *createProfileHelpDialog(QWidget *parent)
{
    using namespace help_text;
    auto *header = new DialogHeader(Icon::helpOutline, kProfileHelpTitle);
    QWidget *content = nullptr;
    QVBoxLayout *layout = nullptr;
    column(content, layout);
    layout->setSpacing(12);
    layout->addWidget(paragraph(profileHelpIntro(), content));
    layout->addWidget(numberedList(profileHelpRules(), content));

    // A light brown box with rounded corners around the example.
    auto *box = new RoundedBox(theme::withAlpha(theme::primaryContainer(), 0.55), 12, content);
    box->setOutline(theme::withAlpha(theme::primary(), 0.25));
    box->setObjectName(QStringLiteral("examplePair"));
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(16, 12, 16, 14);
    boxLayout->setSpacing(6);
    boxLayout->addWidget(
        wrappedLabel(kExampleHeading, theme::font(15, QFont::Bold), theme::onPrimaryContainer(), box));
    boxLayout->addWidget(
        wrappedLabel(kExampleWordingLabel, theme::font(13, QFont::DemiBold), theme::textMuted(), box));
    boxLayout->addWidget(wrappedLabel(QStringLiteral("«") + kExampleWording + QStringLiteral("»"),
                                      theme::font(14, QFont::DemiBold), theme::text(), box));
    boxLayout->addSpacing(4);
    boxLayout->addWidget(
        wrappedLabel(kExampleNoteLabel, theme::font(13, QFont::DemiBold), theme::textMuted(), box));
    for (const QString &line : exampleAnnotationLines())
        boxLayout->addWidget(paragraph(line, box));
    layout->addSpacing(4);
    layout->addWidget(box);
    layout->addStretch(1);

    auto *dialog = new HelpDialog(header, content, parent);
    dialog->setObjectName(QLatin1String(kProfileHelpObjectName));
    dialog->setAccessibleName(kProfileHelpTitle);
    dialog->setWindowTitle(kProfileHelpTitle);
    dialog->setCloseButton(header->closeButton());
    return dialog;
}

// Takes over the dialog, which must not be null; the caller must not use the pointer once this
// completes.
QCoro::Task<> runHelpDialog(HelpDialog *dialog)
{
    // The dialog can be destroyed during the wait, for example along with its parent. The guard is
    // null then, and the dialog is not deleted a second time.
    QPointer<HelpDialog> guard(dialog);
    QWidget *parent = dialog->parentWidget();
    dialog->placeOver(parent ? parent->window() : nullptr);
    co_await runDialog(dialog);
    if (guard)
        delete guard.data();
}

} // namespace nuv
