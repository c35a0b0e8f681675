#pragma once

// Answers Qt's own dialogs from a test: the dialog runs its own event loop,
// so the answer is given from a timer that watches for it.

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace nuv::test {

// Waits on the event loop for the next shown dialog of this kind and hands
// it to `answer`, which checks it and accepts or rejects it.
template <typename Dialog> void answerNext(std::function<void(Dialog *)> answer)
{
    auto *poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<Dialog *>(widget);
            if (dialog != nullptr && dialog->isVisible()) {
                poll->deleteLater();
                poll->stop();
                answer(dialog);
                return;
            }
        }
    });
    poll->start();
}

inline void answerNextDialog(std::function<void(QFileDialog *)> answer)
{
    answerNext<QFileDialog>(std::move(answer));
}

// Chooses the path in the dialog. The name field takes it only while it has
// no focus, and the dialog may have been activated by now.
inline void choose(QFileDialog *dialog, const QString &path)
{
    if (QWidget *focus = dialog->focusWidget())
        focus->clearFocus();
    dialog->selectFile(path);
    static_cast<QDialog *>(dialog)->accept(); // public in QDialog
}

} // namespace nuv::test
