#pragma once

// The processing-profile editor without its widgets: the drafts of the
// profile name and of the topic cards, the list operations, the checks and
// the save with its name rules and the rename. Nothing on disk changes until
// save() succeeds; a cancelled editor leaves everything as it was.

#include "model/models.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace nuv {

class PostprocessingScreenState;

// The editable form of one topic. A card is keyed by its draft's identity,
// so moving a card keeps its text fields (and their editing state) with it.
struct TopicDraft {
    QString name; // the wording
    QString note; // the annotation
};
using TopicDraftPtr = std::shared_ptr<TopicDraft>;

// The file operations of a save; the real ones by default. Tests replace
// single steps to make them fail where permissions cannot (running as root).
struct ProfileFileOperations {
    // Creates the folder with its parents; false when that fails.
    std::function<bool(const QString &folder)> makeFolder;
    // Whether anything (a file or a folder) exists at the path.
    std::function<bool(const QString &path)> exists;
    // Writes the profile atomically; throws FileSystemException.
    std::function<void(const QString &path, const ProcessingProfile &profile)> write;
    // Deletes the file; throws FileSystemException.
    std::function<void(const QString &path)> remove;

    static ProfileFileOperations real();
};

// Asks before a destructive step; true only for the action's word.
using ConfirmAction = std::function<QCoro::Task<bool>(QString title, QString text, QString actionWord)>;

// The longest file name the save accepts: 255 UTF-16 code units on Windows,
// 255 bytes of UTF-8 elsewhere (the file systems' own limits).
inline constexpr int kMaxProfileFileNameLength = 255;

class ProfileEditorState : public QObject {
    Q_OBJECT

public:
    // profile: the profile to edit, or none for a new one. profilesFolder:
    // where the profile is saved (the configured profiles folder by default).
    explicit ProfileEditorState(std::optional<ProcessingProfile> profile, QString profilesFolder = {},
                                ProfileFileOperations files = ProfileFileOperations::real(),
                                QObject *parent = nullptr);
    ~ProfileEditorState() override;

    const std::optional<ProcessingProfile> &editedProfile() const { return profile_; }
    bool isNew() const { return !profile_.has_value(); }
    const QString &profilesFolder() const { return folder_; }

    // "Новый профиль обработки" or "Редактирование профиля".
    QString title() const;

    const QString &name() const { return name_; }
    void setName(const QString &name) { name_ = name; }

    const QList<TopicDraftPtr> &drafts() const { return drafts_; }
    int topicCount() const { return int(drafts_.size()); }
    int indexOf(const TopicDraftPtr &draft) const { return int(drafts_.indexOf(draft)); }
    void setTopicName(const TopicDraftPtr &draft, const QString &text);
    void setTopicNote(const TopicDraftPtr &draft, const QString &text);

    // "Список проверочных тем (N)", N counting blank cards too.
    QString topicsHeading() const;
    // "Тема N" while the trimmed wording is empty, else "Тема N · <wording>".
    static QString cardTitle(int index, const QString &wording);
    QString cardTitle(int index) const;

    // List operations; each emits listChanged.
    void addTopic();
    bool canMoveUp(int index) const { return index > 0 && index < topicCount(); }
    bool canMoveDown(int index) const { return index >= 0 && index + 1 < topicCount(); }
    void moveUp(int index);
    void moveDown(int index);
    // A card with a wording or an annotation asks before it goes.
    bool deleteNeedsConfirmation(int index) const;
    // "Удалить тему N?" and its text.
    static QString deleteConfirmationTitle(int index);
    static QString deleteConfirmationText();
    // Removes the card without asking; the list never becomes empty.
    void removeTopic(int index);
    // Removes the draft's card, first asking through confirm when it holds
    // text; a card that is gone meanwhile, or "Отмена", leaves the list.
    QCoro::Task<> deleteTopic(TopicDraftPtr draft, ConfirmAction confirm);

    // The first failed check of the profile as typed, or none.
    std::optional<QString> validate() const;
    // "Сохранить профиль": the checks, then the write (and the deletion of
    // the old file after a rename). True when the profile is saved; else the
    // error text is set and every input stays as it was.
    bool save();

    // Whether anything differs from the profile as the editor opened it: the
    // name, a card's wording or annotation, the cards' number or order.
    // Closing the editor then asks first.
    bool hasChanges() const;

    const std::optional<QString> &errorText() const { return errorText_; }
    // The path the profile was saved under, set by a successful save.
    const std::optional<QString> &savedPath() const { return savedPath_; }

signals:
    // Cards were added, deleted or moved: the dialog rebuilds its list.
    void listChanged();
    void errorTextChanged();
    // save() succeeded: the dialog closes with success.
    void saved();

private:
    void setError(const QString &text);
    void writeProfile(const QString &target, const ProcessingProfile &profile);

    std::optional<ProcessingProfile> profile_;
    QString folder_;
    ProfileFileOperations files_;
    QString name_;
    QList<TopicDraftPtr> drafts_;
    QString initialName_;
    QList<TopicDraft> initialTopics_;
    std::optional<QString> errorText_;
    std::optional<QString> savedPath_;
    // Files this opening of the editor has written: a retry after a failed
    // deletion of the old file may overwrite them without a name clash.
    QStringList writtenPaths_;
};

// Texts of the editor.
namespace profile_editor_text {
inline const QString kNewTitle = QStringLiteral("Новый профиль обработки");
inline const QString kEditTitle = QStringLiteral("Редактирование профиля");
inline const QString kNameLabel = QStringLiteral("Название профиля");
inline const QString kNameHint =
    QStringLiteral("Например: Скрининг кандидата, Служебное расследование и т.п.");
inline const QString kOrderLine = QStringLiteral("Порядок тем определяет порядок вопросов в отчёте.");
inline const QString kAddTopic = QStringLiteral("Добавить тему");
inline const QString kWordingHint =
    QStringLiteral("Укажите формулировку темы, например: Употребление наркотиков");
inline const QString kNoteHint =
    QStringLiteral("Что отразить в отчёте по этой теме (на основании стенограммы). Пример: период, вид и "
                   "частота употребления наркотиков со слов опрашиваемого.");
inline const QString kMoveUp = QStringLiteral("Выше");
inline const QString kMoveDown = QStringLiteral("Ниже");
inline const QString kDeleteTopic = QStringLiteral("Удалить тему");
inline const QString kHelp = QStringLiteral("Посмотреть подробности");
inline const QString kClose = QStringLiteral("Закрыть");
inline const QString kCancel = QStringLiteral("Отмена");
inline const QString kSave = QStringLiteral("Сохранить профиль");
inline const QString kDelete = QStringLiteral("Удалить");
// The question before an edited profile is closed without saving.
inline const QString kDiscardTitle = QStringLiteral("Закрыть без сохранения?");
inline const QString kDiscardText = QStringLiteral("Изменения профиля будут потеряны.");
inline const QString kDiscardAction = QStringLiteral("Закрыть");

inline const QString kNameMissing = QStringLiteral("Укажите название профиля.");
inline const QString kNoTopics = QStringLiteral("Добавьте хотя бы одну тему с формулировкой.");
inline const QString kNameTaken = QStringLiteral("Профиль с таким названием уже существует.");
// The name's file exists but is no profile the list shows: named, so that
// the operator can find it and remove or rename it.
QString nameTakenByUnlistedFile(const QString &path);
inline const QString kNameTooLong =
    QStringLiteral("Название профиля слишком длинное для имени файла. Сократите название.");
QString annotationWithoutWording(int cardNumber);
QString duplicateWordings(int first, int second);
} // namespace profile_editor_text

} // namespace nuv
