#include "ui/document_area.h"

#include "ui/app_theme.h"
#include "ui/icons.h"
#include "ui/result_view.h"
#include "ui/transcript_preview.h"
#include "ui/ui_kit.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/workspace_text.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

#include <optional>

namespace nuv {

// ---------------------------------------------------------------------------
// SegmentButton

SegmentButton::SegmentButton(Style style, const QString &label, QWidget *parent)
    : QAbstractButton(parent)
    , style_(style)
    , spinner_(new Spinner(13, theme::primary(), this))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    pressOnEnter(this);
    spinner_->hide();
    setLabel(label);
    setFixedHeight(style == Style::segment ? 34 : 36);
}

void SegmentButton::setLabel(const QString &label)
{
    if (label == text() && accessibleName() == label)
        return;
    setText(label);
    setAccessibleName(label);
    updateGeometry();
    layOutNow(parentWidget());
    update();
}

void SegmentButton::setSelected(bool selected)
{
    if (selected_ == selected)
        return;
    selected_ = selected;
    update();
}

void SegmentButton::setGlyph(std::optional<char16_t> glyph)
{
    glyph_ = glyph;
    updateGeometry();
    update();
}

void SegmentButton::setTrailing(Trailing trailing)
{
    if (trailing_ == trailing)
        return;
    trailing_ = trailing;
    spinner_->setVisible(trailing == Trailing::spinner);
    updateGeometry();
    layOutNow(parentWidget());
    update();
}

QSize SegmentButton::sizeHint() const
{
    const QFont font = theme::font(14, selected_ || style_ == Style::tab ? QFont::Bold : QFont::DemiBold);
    int width = QFontMetrics(theme::font(14, QFont::Bold)).horizontalAdvance(text()) + 24;
    if (glyph_)
        width += 24;
    if (trailing_ != Trailing::none)
        width += 20;
    (void)font;
    return QSize(width, height());
}

void SegmentButton::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    spinner_->move(width() - 12 - spinner_->width(), (height() - spinner_->height()) / 2);
}

void SegmentButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.4);
    QColor foreground;
    if (style_ == Style::segment) {
        if (selected_) {
            painter.setPen(QPen(theme::outlineFaint(), 1));
            painter.setBrush(theme::panelBackground());
            painter.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 9, 9);
        } else if (underMouse() && isEnabled()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme::withAlpha(theme::panelBackground(), 0.5));
            painter.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 9, 9);
        }
        foreground = selected_ ? theme::primary() : theme::textMuted();
    } else {
        foreground = selected_ ? theme::primary() : theme::textFaint();
        if (selected_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme::primary());
            painter.drawRoundedRect(QRectF(6, height() - 3, width() - 12, 2), 1, 1);
        }
    }
    int x = 12;
    if (glyph_) {
        paintIcon(painter, Icon(*glyph_), QRectF(x, (height() - 18) / 2.0, 18, 18), foreground);
        x += 24;
    }
    painter.setFont(theme::font(14, selected_ || style_ == Style::tab ? QFont::Bold : QFont::DemiBold));
    painter.setPen(foreground);
    const int room = width() - x - (trailing_ == Trailing::none ? 8 : 28);
    painter.drawText(QRect(x, 0, room, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(painter.font()).elidedText(text(), Qt::ElideRight, room));
    if (trailing_ == Trailing::check)
        paintIcon(painter, Icon::checkCircle, QRectF(width() - 28, (height() - 16) / 2.0, 16, 16),
                  theme::green());
    else if (trailing_ == Trailing::warning)
        paintIcon(painter, Icon::warning, QRectF(width() - 28, (height() - 16) / 2.0, 16, 16),
                  theme::amberText());
    if (showsFocusRing(this)) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(theme::primary(), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 9, 9);
    }
}

// ---------------------------------------------------------------------------
// SearchBox

class SearchBox::CounterLabel : public QLabel {
public:
    using QLabel::QLabel;
};

SearchBox::SearchBox(PostprocessingScreenState &state, QWidget *parent)
    : QWidget(parent)
    , state_(state)
    , field_(new QLineEdit(this))
    , counter_(new CounterLabel(this))
    , previous_(new TinyIconButton(Icon::arrowUp, QStringLiteral("Предыдущее совпадение"), this))
    , next_(new TinyIconButton(Icon::arrowDown, QStringLiteral("Следующее совпадение"), this))
{
    setFixedHeight(38);
    setObjectName(QStringLiteral("searchBox"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 4, 0);
    layout->setSpacing(4);
    layout->addWidget(iconLabel(Icon::search, 18, theme::textFaint(), this));
    field_->setPlaceholderText(QStringLiteral("Поиск"));
    field_->setAccessibleName(QStringLiteral("Поиск"));
    field_->setFrame(false);
    field_->setStyleSheet(QStringLiteral("QLineEdit, QLineEdit:focus { border: none; background: transparent;"
                                         " padding: 0; }"));
    field_->setFont(theme::font(14));
    field_->installEventFilter(this);
    layout->addWidget(field_, 1);
    counter_->setTextFormat(Qt::PlainText);
    counter_->setFont(theme::font(12, QFont::Medium));
    counter_->setAccessibleDescription(QStringLiteral("Совпадения поиска"));
    QPalette palette = counter_->palette();
    palette.setColor(QPalette::WindowText, theme::textFaint());
    counter_->setPalette(palette);
    layout->addWidget(counter_);
    layout->addWidget(previous_);
    layout->addWidget(next_);
    connect(field_, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (text != state_.searchText())
            state_.handleSearchChanged(text);
    });
    refresh();
}

QString SearchBox::counterText() const
{
    return counter_->text();
}

void SearchBox::refresh()
{
    if (field_->text() != state_.searchText())
        field_->setText(state_.searchText());
    const QString counter = state_.matchCounterText();
    if (counter_->text() != counter) {
        counter_->setText(counter);
        counter_->setAccessibleName(counter);
    }
    if (state_.searchMatches().isEmpty()) {
        previous_->setOnPressed({});
        next_->setOnPressed({});
    } else if (!previous_->isEnabled()) {
        previous_->setOnPressed([this] { state_.changeSearchMatch(-1); });
        next_->setOnPressed([this] { state_.changeSearchMatch(1); });
    }
}

bool SearchBox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == field_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void SearchBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool focused = field_->hasFocus();
    painter.setBrush(theme::panelBackground());
    painter.setPen(QPen(focused ? theme::primary() : theme::outlineFaint(), focused ? 2 : 1));
    const qreal inset = focused ? 1 : 0.5;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 10, 10);
}

// ---------------------------------------------------------------------------
// DocumentFrame

DocumentFrame::DocumentFrame(PostprocessingScreenState &state, TranscriptPreview *preview, ResultView *result,
                             QWidget *parent)
    : QWidget(parent)
    , state_(state)
    , stack_(new QStackedLayout)
    , preview_(preview)
    , result_(result)
{
    setObjectName(QStringLiteral("documentFrame"));
    setAcceptDrops(true);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kRingRoom, kRingRoom, kRingRoom, kRingRoom);
    layout->addLayout(stack_);
    stack_->addWidget(preview_);
    stack_->addWidget(result_);
    // The report's ring is the frame's: the report's own ground repaints
    // itself with every piece of text and every scroll.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        QWidget *report = result_->scrollArea();
        if (old == report || now == report)
            update(QRegion(rect()) - rect().adjusted(kRingRoom, kRingRoom, -kRingRoom, -kRingRoom));
    });
}

void DocumentFrame::refresh()
{
    stack_->setCurrentWidget(
        state_.documentMode() == DocumentMode::transcript ? static_cast<QWidget *>(preview_) : result_);
    if (state_.dragHovering() != paintedHovering_) {
        paintedHovering_ = state_.dragHovering();
        update();
    }
}

void DocumentFrame::paintEvent(QPaintEvent *)
{
    // Drawn once per size and look: the frame lies below every part of the
    // document that repaints, and a large translucent rounded fill is slow.
    const bool hovering = state_.dragHovering();
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    if (ground_.size() != pixels || ground_.devicePixelRatio() != ratio || groundHovering_ != hovering) {
        groundHovering_ = hovering;
        ground_ = QPixmap(pixels);
        ground_.setDevicePixelRatio(ratio);
        ground_.fill(Qt::transparent);
        QPainter painter(&ground_);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(theme::withAlpha(theme::panelBackground(), 0.75));
        painter.setPen(hovering ? QPen(theme::primary(), 2) : QPen(theme::outlineFaint(), 1));
        const qreal inset = hovering ? 1 : 0.5;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 16, 16);
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, ground_);
    if (!result_->isHidden() && showsFocusRing(result_->scrollArea()))
        paintFocusRing(painter, QRectF(rect()), 16, theme::primary());
}

void DocumentFrame::dragEnterEvent(QDragEnterEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
    state_.setDragHovering(true);
}

void DocumentFrame::dragMoveEvent(QDragMoveEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DocumentFrame::dragLeaveEvent(QDragLeaveEvent *event)
{
    event->accept();
    state_.setDragHovering(false);
}

void DocumentFrame::dropEvent(QDropEvent *event)
{
    QStringList paths;
    if (event->mimeData()) {
        for (const QUrl &url : event->mimeData()->urls()) {
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
        }
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    state_.setDragHovering(false);
    if (!paths.isEmpty())
        state_.addSourcePaths(paths);
}

void DocumentFrame::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    showDocumentMenu(event->globalPos());
}

void DocumentFrame::showDocumentMenu(const QPoint &globalPosition)
{
    if (menu_)
        menu_->close();
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("documentMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const DocumentMenuItem &item : state_.documentMenuItems()) {
        Icon icon = Icon::copyAll;
        switch (item.action) {
        case DocumentMenuAction::copy:
            icon = Icon::copyAll;
            break;
        case DocumentMenuAction::exportDocument:
            icon = Icon::save;
            break;
        case DocumentMenuAction::showResult:
            icon = Icon::sparkle;
            break;
        case DocumentMenuAction::showTranscript:
            icon = Icon::description;
            break;
        case DocumentMenuAction::clearFiles:
            icon = Icon::deleteSweep;
            break;
        }
        QAction *action = menu->addAction(makeIcon(icon, theme::textMuted()), item.label);
        action->setEnabled(item.enabled);
        const DocumentMenuAction value = item.action;
        connect(action, &QAction::triggered, this, [this, value] { state_.runDocumentMenuAction(value); });
    }
    menu_ = menu;
    menu->popup(globalPosition);
}

// ---------------------------------------------------------------------------
// DocumentArea

DocumentArea::DocumentArea(PostprocessingScreenState &state, QWidget *parent)
    : QWidget(parent)
    , state_(state)
    , toolbar_(new QWidget(this))
    , toolbarRows_(new QVBoxLayout(toolbar_))
    , modeTrack_(new RoundedBox(theme::surfaceHigh(), 12, toolbar_))
    , transcriptSegment_(new SegmentButton(SegmentButton::Style::segment, transcriptTabLabel(0), modeTrack_))
    , resultSegment_(
          new SegmentButton(SegmentButton::Style::segment, QStringLiteral("Результат"), modeTrack_))
    , presentation_(new QWidget(toolbar_))
    , textTab_(new SegmentButton(SegmentButton::Style::tab, QStringLiteral("Текст"), presentation_))
    , tableTab_(new SegmentButton(SegmentButton::Style::tab, QStringLiteral("Таблица"), presentation_))
    , addFile_(nullptr)
    , search_(new SearchBox(state, toolbar_))
    , copy_(new TinyIconButton(Icon::copy, QStringLiteral("Скопировать текст"), toolbar_))
    , save_(new TinyIconButton(Icon::save, QStringLiteral("Сохранить как…"), toolbar_))
    , preview_(new TranscriptPreview(state, this))
    , result_(new ResultView(state, this))
    , frame_(new DocumentFrame(state, preview_, result_, this))
    , banner_(new InlineStatus(this))
{
    setObjectName(QStringLiteral("documentArea"));
    auto *trackLayout = new QHBoxLayout(modeTrack_);
    trackLayout->setContentsMargins(2, 2, 2, 2);
    trackLayout->setSpacing(0);
    trackLayout->addWidget(transcriptSegment_);
    trackLayout->addWidget(resultSegment_);
    transcriptSegment_->setGlyph(char16_t(Icon::description));
    resultSegment_->setGlyph(char16_t(Icon::sparkle));
    transcriptSegment_->setObjectName(QStringLiteral("transcriptSegment"));
    resultSegment_->setObjectName(QStringLiteral("resultSegment"));
    connect(transcriptSegment_, &QAbstractButton::clicked, this,
            [this] { state_.setDocumentMode(DocumentMode::transcript); });
    connect(resultSegment_, &QAbstractButton::clicked, this,
            [this] { state_.setDocumentMode(DocumentMode::result); });

    auto *presentationLayout = new QHBoxLayout(presentation_);
    presentationLayout->setContentsMargins(4, 0, 0, 0);
    presentationLayout->setSpacing(2);
    presentationLayout->addWidget(textTab_);
    presentationLayout->addWidget(tableTab_);
    connect(textTab_, &QAbstractButton::clicked, this,
            [this] { state_.setReportPresentation(ReportPresentation::text); });
    connect(tableTab_, &QAbstractButton::clicked, this,
            [this] { state_.setReportPresentation(ReportPresentation::table); });

    auto *add = new RingedButton(QStringLiteral("Добавить файл"), toolbar_);
    add->setIcon(makeIcon(Icon::add, theme::primary()));
    add->setObjectName(QStringLiteral("addFileButton"));
    add->setCursor(Qt::PointingHandCursor);
    add->setFlat(true);
    add->setFixedHeight(36);
    add->setFont(theme::font(14, QFont::DemiBold));
    add->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; padding: 0 10px; }"
                       "QPushButton:hover { background: %2; border-radius: 10px; }")
            .arg(theme::primary().name(), theme::withAlpha(theme::primary(), 0.08).name(QColor::HexArgb)));
    connect(add, &QPushButton::clicked, this, [this] { state_.addSourceFiles(); });
    addFile_ = add;
    // Tab in reading order: the button, made last, stands beside the mode
    // switcher.
    setTabOrder(resultSegment_, addFile_);

    for (TinyIconButton *button : {copy_, save_}) {
        button->setFixedSize(36, 36);
        button->setIconSize(QSize(20, 20));
    }
    copy_->setObjectName(QStringLiteral("copyButton"));
    save_->setObjectName(QStringLiteral("saveButton"));
    search_->setFixedWidth(kSearchWidth);

    toolbarRows_->setContentsMargins(0, 0, 0, 0);
    toolbarRows_->setSpacing(8);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(toolbar_);
    layout->addWidget(frame_, 1);
    layout->addWidget(banner_);
    banner_->setObjectName(QStringLiteral("statusBanner"));
    banner_->hide();
    refresh();
}

void DocumentArea::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrangeToolbar();
}

void DocumentArea::arrangeToolbar()
{
    const bool transcript = state_.documentMode() == DocumentMode::transcript;
    const bool oneRow = width() >= kOneRowToolbarWidth;
    // In two rows the result's presentation switcher moves down to the
    // second one when the first cannot hold it beside the mode switcher.
    constexpr int spacing = 8;
    const bool presentationBelow = !transcript && !oneRow
                                   && modeTrack_->sizeHint().width() + presentation_->sizeHint().width()
                                              + copy_->width() + save_->width() + 4 * spacing
                                          > width();
    const int key = (oneRow ? 1 : 0) | (transcript ? 2 : 0) | (presentationBelow ? 4 : 0);
    if (key == arrangedFor_)
        return;
    arrangedFor_ = key;
    oneRow_ = oneRow;
    // Take the rows apart (the widgets stay) and put them together again.
    while (QLayoutItem *item = toolbarRows_->takeAt(0)) {
        if (QLayout *row = item->layout()) {
            while (QLayoutItem *inner = row->takeAt(0))
                delete inner;
        }
        delete item;
    }
    auto *first = new QHBoxLayout;
    first->setSpacing(spacing);
    first->addWidget(modeTrack_);
    if (!presentationBelow)
        first->addWidget(transcript ? static_cast<QWidget *>(addFile_) : presentation_);
    addFile_->setVisible(transcript);
    presentation_->setVisible(!transcript);
    first->addStretch(1);
    search_->setVisible(transcript);
    if (oneRow && transcript) {
        search_->setFixedWidth(kSearchWidth);
        first->addWidget(search_);
        first->addSpacing(4);
    }
    first->addWidget(copy_);
    first->addWidget(save_);
    save_->setVisible(!transcript);
    toolbarRows_->addLayout(first);
    if (!oneRow && transcript) {
        search_->setMinimumWidth(0);
        search_->setMaximumWidth(QWIDGETSIZE_MAX);
        auto *second = new QHBoxLayout;
        second->addWidget(search_);
        toolbarRows_->addLayout(second);
    } else if (presentationBelow) {
        auto *second = new QHBoxLayout;
        second->addWidget(presentation_);
        second->addStretch(1);
        toolbarRows_->addLayout(second);
    }
    layOutNow(toolbar_);
}

void DocumentArea::refresh()
{
    const bool transcript = state_.documentMode() == DocumentMode::transcript;
    const bool generating = state_.generating();
    const bool hasResult = state_.hasResult();
    transcriptSegment_->setLabel(transcriptTabLabel(state_.sourceFiles().size()));
    transcriptSegment_->setSelected(transcript);
    resultSegment_->setSelected(!transcript);
    const bool resultEnabled = hasResult || generating;
    // A report that is not the whole answer is marked as such, with the
    // reason as the hint; only a complete one gets the check.
    const std::optional<QString> incomplete = generating ? std::nullopt : state_.incompleteReportNotice();
    resultSegment_->setEnabled(resultEnabled);
    resultSegment_->setToolTip(!resultEnabled ? QStringLiteral("Сначала сформируйте отчёт")
                                              : incomplete.value_or(QString()));
    resultSegment_->setTrailing(generating   ? SegmentButton::Trailing::spinner
                                : incomplete ? SegmentButton::Trailing::warning
                                : hasResult && state_.reportEnd() == ReportEnd::complete
                                    ? SegmentButton::Trailing::check
                                    : SegmentButton::Trailing::none);
    textTab_->setSelected(state_.reportPresentation() == ReportPresentation::text);
    tableTab_->setSelected(state_.reportPresentation() == ReportPresentation::table);
    copy_->setTooltipText(transcript ? QStringLiteral("Скопировать текст")
                                     : QStringLiteral("Скопировать итоговый отчет"));
    if (state_.canCopy())
        copy_->setOnPressed([this] { state_.copyActiveText(); });
    else
        copy_->setOnPressed({});
    if (hasResult)
        save_->setOnPressed([this] { state_.exportActiveDocument(); });
    else
        save_->setOnPressed({});
    search_->refresh();
    arrangeToolbar();
    preview_->refresh();
    result_->refresh();
    frame_->refresh();

    const std::optional<QString> &error = state_.errorBanner();
    const std::optional<QString> &warning = state_.warningBanner();
    const std::optional<QString> &info = state_.infoBanner();
    if (error)
        banner_->showMessage(error, StatusKind::error);
    else if (warning)
        banner_->showMessage(warning, StatusKind::warning);
    else
        banner_->showMessage(info, StatusKind::info);
}

} // namespace nuv
