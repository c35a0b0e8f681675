#pragma once

// The progress dialog of a model download or copy: title, file name, a
// progress bar, the size transferred (and the total), the percentage, the
// speed and the time left; "Отмена" while it runs, the error and "Закрыть"
// after a failure. Modal and closed only by the transfer's end or
// "Закрыть": Escape and the window's close button do nothing.

#include <QDialog>

class QLabel;
class QProgressBar;

namespace nuv {

class InlineStatus;
class ElidedLabel;
class ModelTransfer;
class TextButton;

class ModelTransferDialog : public QDialog {
    Q_OBJECT

public:
    // How often the speed and the time left are worked out again while no
    // bytes arrive.
    static constexpr int kRefreshMs = 1000;

    ModelTransferDialog(ModelTransfer &transfer, QWidget *parent = nullptr);

    QProgressBar *progressBar() const { return bar_; }
    QLabel *sizeLabel() const { return size_; }
    QLabel *percentLabel() const { return percent_; }
    QLabel *speedLabel() const { return speed_; }
    QLabel *timeLeftLabel() const { return timeLeft_; }
    InlineStatus *errorStatus() const { return error_; }
    TextButton *cancelButton() const { return cancel_; }
    TextButton *closeButton() const { return close_; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    ModelTransfer &transfer_;
    ElidedLabel *fileName_;
    QProgressBar *bar_;
    QLabel *size_;
    QLabel *percent_;
    QLabel *speed_;
    QLabel *timeLeft_;
    InlineStatus *error_;
    TextButton *cancel_;
    TextButton *close_;
    bool finished_ = false;
};

} // namespace nuv
