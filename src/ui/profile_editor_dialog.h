#pragma once

// The modal processing-profile editor on screen: the header with help and
// close, the profile name, one card per topic draft (title, "Выше", "Ниже",
// "Удалить тему", wording and annotation), the dashed "Добавить тему" strip,
// the error line and the footer with "Отмена" and "Сохранить профиль". The
// dialog shows ProfileEditorState and forwards input to it; a click outside
// does not close it.

#include "editors/profile_editor_state.h"

#include <QDialog>
#include <QFrame>
#include <QHash>
#include <QPointer>

#include <functional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace nuv {

class ActionButton;
class DashedBorder;
class DialogHeader;
class ElidedLabel;
class InlineStatus;
class ProfileField;
class TinyIconButton;

// The view of one topic draft; keyed by the draft, so moving keeps the
// card's text fields and their editing state.
class TopicDraftCard : public QFrame {
    Q_OBJECT

public:
    TopicDraftCard(TopicDraftPtr draft, QWidget *parent = nullptr);

    const TopicDraftPtr &draft() const { return draft_; }
    int position() const { return position_; }
    // The card's place in a list of `count` cards: its title and arrows.
    void setPosition(int position, int count);
    QString title() const;

    ElidedLabel *titleLabel() const { return title_; }
    TinyIconButton *moveUpButton() const { return up_; }
    TinyIconButton *moveDownButton() const { return down_; }
    TinyIconButton *deleteButton() const { return delete_; }
    ProfileField *wordingField() const { return wording_; }
    ProfileField *noteField() const { return note_; }

signals:
    void moveUpRequested(TopicDraftCard *card);
    void moveDownRequested(TopicDraftCard *card);
    void deleteRequested(TopicDraftCard *card);
    void wordingEdited(TopicDraftCard *card, const QString &text);
    void noteEdited(TopicDraftCard *card, const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateTitle();

    TopicDraftPtr draft_;
    int position_ = -1;
    int count_ = 0;
    ElidedLabel *title_;
    TinyIconButton *up_;
    TinyIconButton *down_;
    TinyIconButton *delete_;
    ProfileField *wording_;
    ProfileField *note_;
};

// The cards of the drafts in list order, one below the other. Only the
// cards in and near the visible part of the scroll area exist as widgets
// (at most kMaxLiveCards, the focused one always kept); the others take
// their measured or estimated height, so a profile of thousands of topics
// opens at once. A card, once made, stays with its draft while it lives.
class TopicCardColumn : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSpacing = 10;
    static constexpr int kMaxLiveCards = 120;

    using CardFactory = std::function<TopicDraftCard *(const TopicDraftPtr &draft, QWidget *parent)>;
    TopicCardColumn(QScrollArea *scroll, CardFactory makeCard, QWidget *parent = nullptr);

    // The drafts after any change of the list.
    void setDrafts(const QList<TopicDraftPtr> &drafts);
    int count() const { return int(drafts_.size()); }
    // The card of the draft at the index, made when it does not exist.
    TopicDraftCard *cardAt(int index);
    // The card of the draft when it exists.
    TopicDraftCard *liveCard(const TopicDraft *draft) const;
    // The existing cards in list order.
    QList<TopicDraftCard *> liveCards() const;
    // Scrolls the body so that the card at the index is in view.
    void scrollToCard(int index);
    int top(int index) const { return offsets_.value(index); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void recomputeOffsets();
    void placeLiveCards();
    void updateVisible();
    void measureLiveCards();
    int estimateHeight(const TopicDraft &draft) const;
    // Measured, else estimated (and kept until the width changes).
    int heightOf(const TopicDraft *draft);
    TopicDraftCard *makeLive(int index);
    void evict(int firstVisible, int lastVisible);

    QScrollArea *scroll_;
    CardFactory makeCard_;
    QList<TopicDraftPtr> drafts_;
    QHash<const TopicDraft *, int> indexOf_;
    QHash<const TopicDraft *, QPointer<TopicDraftCard>> cards_;
    QHash<const TopicDraft *, int> measured_; // height at measuredWidth_
    QHash<const TopicDraft *, int> estimated_;
    int lineHeight_ = 0;
    int charWidth_ = 0;
    QList<int> offsets_; // top of each card, then the total height
    int measuredWidth_ = -1;
    int chrome_ = 0; // a card's height beyond its text lines, once measured
    bool updating_ = false;
};

class ProfileEditorDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int kMaxSize = 760;
    static constexpr int kInset = 28;

    // openHelp shows the profile help over this dialog.
    ProfileEditorDialog(ProfileEditorState &state, std::function<void(QWidget *over)> openHelp,
                        QWidget *parent = nullptr);
    ~ProfileEditorDialog() override;

    ProfileEditorState &state() const { return state_; }
    DialogHeader *header() const { return header_; }
    TinyIconButton *helpButton() const { return help_; }
    ProfileField *nameField() const { return name_; }
    QLabel *topicsHeading() const { return heading_; }
    // The existing cards in list order (all of them unless the list is
    // long), and the card at an index, made and scrolled into view.
    QList<TopicDraftCard *> cards() const;
    TopicDraftCard *cardAt(int index);
    TopicCardColumn *column() const { return column_; }
    QWidget *addTopicStrip() const { return addStrip_; }
    InlineStatus *errorLine() const { return error_; }
    QPushButton *cancelButton() const { return cancel_; }
    ActionButton *saveButton() const { return save_; }
    QScrollArea *body() const { return scroll_; }

    // Fits the dialog into the window it belongs to (at most 760 by 760,
    // 28 from the window's edges) and centres it there.
    void placeOver(QWidget *window);

    // Escape, "Закрыть" and the window's own close: with changes, asks
    // first ("Закрыть без сохранения?"); "Отмена" in the footer closes at
    // once.
    void reject() override;
    void done(int result) override;
    // The close question is on screen.
    bool askingToClose() const { return askingToClose_; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    static QCoro::Task<> askBeforeClosing(QPointer<ProfileEditorDialog> dialog);

    void syncCards();
    void showError();
    void runSave();
    void deleteCard(TopicDraftCard *card);
    TopicDraftCard *makeCard(const TopicDraftPtr &draft, QWidget *parent);

    ProfileEditorState &state_;
    std::function<void(QWidget *)> openHelp_;
    DialogHeader *header_;
    TinyIconButton *help_;
    QScrollArea *scroll_;
    ProfileField *name_;
    QLabel *heading_;
    TopicCardColumn *column_;
    QWidget *addStrip_;
    InlineStatus *error_;
    QPushButton *cancel_;
    ActionButton *save_;
    int lastCount_ = 0;
    bool askingToClose_ = false;
    bool finishing_ = false; // inside done(): the close is decided
};

} // namespace nuv
