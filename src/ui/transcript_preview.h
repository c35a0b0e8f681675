#pragma once

// The transcript side of the document area: the current-file bar above one
// list of every loaded file (file separators, speaker series headers,
// utterance tiles with search highlights, the add-files strip), or the empty
// preview when nothing is loaded.
//
// The list is virtualised: a model of light rows and a view that lays out
// only the rows in sight. Rows start with an estimated height; a row is
// measured when it comes near the viewport, and the scroll position keeps
// the row at the top of the view steady while heights above it become exact.
// Offsets are kept in RowOffsets (a Fenwick tree), so finding a row and its
// position takes logarithmic time whatever the number of utterances.

#include "ui/item_view_accessible.h"
#include "ui/row_offsets.h"

#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <utility>
#include <vector>

class QLabel;
class QStackedLayout;
class QVariantAnimation;

namespace nuv {

class PostprocessingScreenState;
class TinyIconButton;
class ElidedLabel;

// One row of the preview.
struct PreviewRow {
    enum class Kind : quint8 { fileSeparator, speakerHeader, segment, addFilesStrip };
    Kind kind = Kind::segment;
    bool firstOfFile = false; // a speaker header before the file's first utterance
    bool undetermined = false;
    int file = 0;
    qsizetype segment = -1; // global utterance index (headers: the utterance they precede)
};

class TranscriptPreviewModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit TranscriptPreviewModel(const PostprocessingScreenState &state, QObject *parent = nullptr);

    // Builds the rows again from the state's files (a model reset).
    void rebuild();
    quint64 revision() const { return revision_; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const PreviewRow &row(int index) const { return rows_[size_t(index)]; }
    int size() const { return int(rows_.size()); }
    // The row of an utterance; -1 when out of range.
    int rowOfSegment(qsizetype segment) const;
    // The row of a file's separator; -1 when out of range.
    int rowOfFile(int file) const;
    const PostprocessingScreenState &state() const { return state_; }

private:
    const PostprocessingScreenState &state_;
    std::vector<PreviewRow> rows_;
    std::vector<int> segmentRows_;
    std::vector<int> fileRows_;
    quint64 revision_ = ~quint64(0);
};

// Paints and measures the rows. The laid-out texts of the tiles last met are
// kept, so painting does not lay out again what measuring laid out.
class TranscriptDelegate : public QAbstractItemDelegate {
    Q_OBJECT

public:
    explicit TranscriptDelegate(const TranscriptPreviewModel &model, QObject *parent = nullptr);
    ~TranscriptDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Exact height of a row at a width, and a cheap estimate.
    int measure(int row, int width) const;
    int estimate(int row, int width) const;
    // The row under the pointer that the strip's hover shows.
    void setHoveredRow(int row) { hoveredRow_ = row; }
    // The drawn part of a row in its rectangle (the tile, the strip, the
    // separator's or header's line), with the corner radius the keyboard's
    // ring takes around it.
    std::pair<QRectF, qreal> ringBox(int row, const QRect &rect) const;

private:
    class TileCache;
    const TranscriptPreviewModel &model_;
    int hoveredRow_ = -1;
    std::unique_ptr<TileCache> tiles_;
};

// Assistive technology reads it as a list of its rows (see AccessibleRows);
// the add-files strip is the row that can be pressed.
//
// The keyboard reaches the list with Tab and reads it row by row: the
// arrows, Page Up/Down, Home and End move its current row (ringed while the
// keyboard is in use) and scroll it into sight, starting from the rows in
// sight when the list has been scrolled away from the current one; Space
// or Enter on the strip adds files.
class TranscriptListView : public QAbstractItemView, public AccessibleRows {
    Q_OBJECT

public:
    explicit TranscriptListView(TranscriptPreviewModel &model, QWidget *parent = nullptr);

    bool rowPressable(int row) const override;
    void pressRow(int row) override;

    QRect visualRect(const QModelIndex &index) const override;
    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint &point) const override;

    // Top of a row in content coordinates; the row at a content offset.
    qint64 rowTop(int row) const;
    int rowHeight(int row) const { return heights_.empty() ? 0 : heights_[size_t(row)]; }
    int rowAtOffset(qint64 y) const;
    qint64 contentHeight() const;
    bool isMeasured(int row) const
    {
        return row >= 0 && row < int(measured_.size()) && measured_[size_t(row)];
    }
    // Brings the row to `fraction` of the viewport height from the top,
    // smoothly over `durationMs` (0: at once).
    void revealRow(int row, qreal fraction, int durationMs);
    bool revealAnimating() const;
    // The file whose separator is at most `reach` pixels below the top.
    int fileAtTop(int reach) const;
    // Every measured height becomes an estimate again (the search changed
    // what the tiles show).
    void invalidateMeasurements();

signals:
    void addFilesRequested();
    void scrolled();
    // The keys moved the current row (and scrolled the list to it).
    void keyboardMoved();

public slots:
    void reset() override;

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex &) const override { return false; }
    void setSelection(const QRect &, QItemSelectionModel::SelectionFlags) override {}
    QRegion visualRegionForSelection(const QItemSelection &) const override { return {}; }
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *) override {}
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;

private:
    // The current row while the keyboard is in use in the list, else -1.
    int keyboardRow() const;
    // The first row that begins in sight (else the one at the top).
    int firstRowInSight() const;
    bool rowInSight(int row) const;
    void rebuildHeights();
    void setHeight(int row, int height);
    // Measures the rows near the viewport and keeps the top row steady.
    void layoutVisibleRows();
    void measureRange(qint64 from, qint64 to);
    int contentWidth() const;
    void setScrollValue(qint64 value);

    TranscriptPreviewModel &model_;
    TranscriptDelegate *delegate_;
    std::vector<int> heights_;
    RowOffsets offsets_; // over heights_
    std::vector<bool> measured_;
    int layoutWidth_ = -1;
    bool adjusting_ = false;
    int hoveredRow_ = -1;
    int pressedRow_ = -1;
    QVariantAnimation *reveal_;
    int revealRow_ = -1;
    qreal revealFraction_ = 0;
    qint64 revealStart_ = 0;
};

// The preview with its current-file bar, its empty state and its reading
// state (transcripts being read: alone while nothing is shown yet, else as
// a line above the list).
class TranscriptPreview : public QWidget {
    Q_OBJECT

public:
    explicit TranscriptPreview(PostprocessingScreenState &state, QWidget *parent = nullptr);

    // Follows the state (after every state update).
    void refresh();
    TranscriptListView *list() const { return list_; }
    TranscriptPreviewModel *model() const { return model_; }
    // What the reading state says ("Читаем стенограмму…"; empty once the
    // reading has ended), and whether it is shown (alone or above the list).
    QString readingText() const;
    bool readingShown() const;

    // A search hit comes into view at 0.36 of the viewport, over 180 ms.
    static constexpr qreal kRevealFraction = 0.36;
    static constexpr int kRevealDurationMs = 180;
    // A file is current while its separator is at most this far below the top.
    static constexpr int kCurrentFileReach = 90;

private:
    void revealSegment(qsizetype segment, int requestNumber);
    void revealFile(int file);
    void updateCurrentFile();
    void refreshReading();

    PostprocessingScreenState &state_;
    TranscriptPreviewModel *model_;
    TranscriptListView *list_;
    QStackedLayout *stack_;
    QWidget *empty_;
    QWidget *emptyPage_; // the empty preview in its scroll area
    QWidget *reading_;
    QWidget *readingPage_; // the reading state in its scroll area
    QLabel *readingTitle_;
    ElidedLabel *readingNames_;
    QWidget *content_;
    QWidget *readingLine_;
    ElidedLabel *readingLineText_;
    QWidget *fileBar_;
    QLabel *fileBadge_;
    ElidedLabel *fileTitle_;
    QLabel *fileLines_;
    TinyIconButton *moveUp_;
    TinyIconButton *moveDown_;
    TinyIconButton *remove_;
    QString searchText_;
    int activeMatch_ = -1;
    // A moved file stays current, whatever stands at the top, until the
    // operator scrolls or the list changes again; -1: none.
    int pinnedFile_ = -1;
    // The list is being rebuilt: its scrolling back to the top says nothing
    // about the current file.
    bool rebuilding_ = false;
};

} // namespace nuv
