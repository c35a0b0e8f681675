#pragma once

// The settings dialog on screen: the header, the left column of six entries,
// the page of the state's current index and the buttons "Отмена" and
// "Сохранить настройки". It shows SettingsDialogState after each of its
// changes and forwards every input to it; it closes when the state asks.

#include <QDialog>

#include <array>

class QStackedWidget;
class QTimer;

namespace nuv {

class ActionButton;
class DialogHeader;
class InlineStatus;
class NavigationEntry;
class SettingsDialogState;
class TextButton;

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    // How long the notice of a locked entry stays.
    static constexpr int kLockNoticeMs = 3000;
    static constexpr int kPageCount = 6;

    SettingsDialog(SettingsDialogState &state, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    SettingsDialogState &state() const { return state_; }
    NavigationEntry *navigationEntry(int index) const { return entries_[index]; }
    // The widget of the page shown.
    QWidget *currentPage() const;
    InlineStatus *lockNotice() const { return lockNotice_; }
    InlineStatus *saveStatus() const { return saveStatus_; }
    InlineStatus *fileDialogNotice() const { return fileDialogNotice_; }
    DialogHeader *header() const { return header_; }

    // Why a Windows file or folder dialog asked for here did not open (Qt's
    // own took its place): shown in the footer until the next such notice or
    // a save error.
    void showFileDialogNotice(const QString &message);

    // Escape and the window's close button: closes without a result.
    void reject() override;

    class Page;

private:
    void refresh();
    void showLockNotice(const QString &message);

    SettingsDialogState &state_;
    DialogHeader *header_;
    std::array<NavigationEntry *, kPageCount> entries_{};
    std::array<Page *, kPageCount> pages_{};
    QStackedWidget *stack_;
    InlineStatus *lockNotice_;
    QTimer *lockNoticeTimer_;
    InlineStatus *saveStatus_;
    InlineStatus *fileDialogNotice_;
    TextButton *cancel_;
    ActionButton *save_;
    int shownPage_ = -1;
};

} // namespace nuv
