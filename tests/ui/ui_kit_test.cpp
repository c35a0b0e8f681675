// The shared views: buttons without an action are disabled, the keys that
// press the buttons, the banner's style order, the dashed outline's rhythm,
// the confirmation dialog's answers and modal dialogs awaited from
// coroutines.

#include "support/await_task.h"
#include "support/qt_printers.h"
#include "support/screenshots.h"
#include "ui/app_theme.h"
#include "ui/icons.h"
#include "ui/ui_kit.h"

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

namespace nuv {
namespace {

// Both buttons follow one rule, checked in turn: enabled exactly while an action is set. The hint
// or label given to the constructor also serves as the accessible name, so a button that shows
// only an icon still has a name.
TEST(UiKitTest, ButtonsWithoutAnActionAreDisabledAndNamedByTheirHint)
{
    TinyIconButton tiny(Icon::arrowUp, QStringLiteral("Переместить выше"));
    EXPECT_FALSE(tiny.isEnabled());
    EXPECT_EQ(tiny.accessibleName(), QStringLiteral("Переместить выше"));
    EXPECT_EQ(tiny.toolTip(), QStringLiteral("Переместить выше"));
    EXPECT_EQ(tiny.size(), QSize(25, 30));
    // One counter serves both buttons, so the expected values run on: 1 after the tiny button's
    // click, still 1 after the click on it when disabled, 2 after the action button's click.
    int pressed = 0;
    tiny.setOnPressed([&pressed] { ++pressed; });
    EXPECT_TRUE(tiny.isEnabled());
    tiny.show();
    QTest::mouseClick(&tiny, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    // An empty action takes the old one away and disables the button again; the click after it
    // must leave the counter at 1.
    tiny.setOnPressed({});
    EXPECT_FALSE(tiny.isEnabled());
    QTest::mouseClick(&tiny, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);

    ActionButton action(QStringLiteral("Стоп"), Icon::stop, true, 140);
    EXPECT_FALSE(action.isEnabled());
    EXPECT_EQ(action.accessibleName(), QStringLiteral("Стоп"));
    EXPECT_EQ(action.height(), 44);
    // The width is the last constructor argument, while the height of 44 comes from the button
    // itself.
    EXPECT_EQ(action.width(), 140);
    action.setOnPressed([&pressed] { ++pressed; });
    action.show();
    QTest::mouseClick(&action, Qt::LeftButton);
    EXPECT_EQ(pressed, 2);
}

// The kit's buttons in a dialog press on Return and Enter as on Space, once
// for a held key, and the key stays with them: neither the dialog nor a view
// under a button acts on it too. Return with Ctrl is not theirs.
TEST(UiKitTest, ButtonsPressOnReturnAndEnterAsOnSpace)
{
    class Ground : public QDialog {
    public:
        // Filled only by keys a button left unaccepted, since Qt passes an ignored key press on to
        // the parent widget.
        QList<int> reached; // the keys that came through to the dialog

    protected:
        // Records the key first, then lets QDialog do its usual work, so a leaked Return or Escape
        // would still have its real effect on the dialog.
        void keyPressEvent(QKeyEvent *event) override
        {
            reached << event->key();
            QDialog::keyPressEvent(event);
        }
    };
    Ground ground;
    auto *layout = new QVBoxLayout(&ground);
    int presses = 0;
    auto *tiny = new TinyIconButton(Icon::close, QStringLiteral("Сбросить область"), &ground);
    tiny->setOnPressed([&presses] { ++presses; });
    auto *action = new ActionButton(QStringLiteral("Отменить обработку"), Icon::stop, true, 0, &ground);
    action->setOnPressed([&presses] { ++presses; });
    QPushButton *flat = flatButton(QStringLiteral("Отмена"), &ground);
    QObject::connect(flat, &QPushButton::clicked, [&presses] { ++presses; });
    // The three kinds of button share QAbstractButton, which is enough for the focus, the name and
    // the events used below.
    const QList<QAbstractButton *> buttons{tiny, action, flat};
    for (QAbstractButton *button : buttons)
        layout->addWidget(button);
    ground.show();
    ground.activateWindow();
    // A widget has the keyboard focus only in the active window, so without this wait the
    // hasFocus() check in the loop could fail for reasons outside the buttons.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&ground));

    struct Case {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int repeats; // auto-repeated presses after the first, while held
        int presses;
        bool reachesDialog;
    };
    // Enter is the keypad's key and therefore carries KeypadModifier; the buttons must take it
    // although its modifiers are not empty. Ctrl+Return is the one case that must press nothing
    // and reach the dialog.
    const Case cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, 0, 1, false},
        {"Enter", Qt::Key_Enter, Qt::KeypadModifier, 0, 1, false},
        {"Space", Qt::Key_Space, Qt::NoModifier, 0, 1, false},
        {"Return held", Qt::Key_Return, Qt::NoModifier, 3, 1, false},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, 0, 0, true},
    };
    for (QAbstractButton *button : buttons) {
        for (const Case &c : cases) {
            // The same checks run for 18 pairs of button and key; the trace names the pair in a
            // failure message.
            SCOPED_TRACE(button->accessibleName().toStdString() + ", " + c.name);
            button->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(button->hasFocus());
            // Both records start afresh for each case, so a press or a key left from the previous
            // one cannot count here.
            presses = 0;
            ground.reached.clear();
            const QString text = c.key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
            // The first pass is the real press, later ones are marked as auto-repeat. "Return
            // held" with 3 repeats sends four key presses and a single release, and still expects
            // one press of the button.
            for (int i = 0; i <= c.repeats; ++i) {
                QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, text, i > 0);
                // Sent through QApplication so that an ignored key climbs to the dialog as in real
                // use; calling the button's handler directly would never show a leak.
                QApplication::sendEvent(button, &press);
            }
            // Qt's buttons click on the release of Space, not on its press, so the count is
            // compared only after the release.
            QKeyEvent release(QEvent::KeyRelease, c.key, c.modifiers, text);
            QApplication::sendEvent(button, &release);
            EXPECT_EQ(presses, c.presses);
            EXPECT_EQ(ground.reached.contains(c.key), c.reachesDialog);
            // A key that also worked on the dialog could have closed it, even where the button's
            // own press was counted correctly.
            EXPECT_TRUE(ground.isVisible());
        }
    }
}

// The four combinations of the two flags cover the whole choice: with both set the error wins,
// with neither the kind is information.
TEST(UiKitTest, StatusKindTakesErrorOverWarningOverInformation)
{
    struct Case {
        bool isError;
        bool isWarning;
        StatusKind kind;
    };
    for (const Case &c : {Case{true, true, StatusKind::error}, Case{true, false, StatusKind::error},
                          Case{false, true, StatusKind::warning}, Case{false, false, StatusKind::info}}) {
        // The tags in the text are there on purpose: message and accessible name must return them
        // unchanged.
        InlineStatus status(QStringLiteral("Сообщение <b>не разметка</b>"), c.isError, c.isWarning);
        EXPECT_EQ(status.kind(), c.kind);
        EXPECT_EQ(status.message(), QStringLiteral("Сообщение <b>не разметка</b>"));
        EXPECT_EQ(status.accessibleName(), status.message());
        // An empty name matches any label, and the search stays among direct children, so this
        // asks only that the view holds a label of its own.
        const QLabel *text = status.findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(text, nullptr);
    }
    const InlineStatus status(QStringLiteral("x"), true, false); // outlives the loop over its labels
    // Every label at any depth must be plain text; QLabel's default mode guesses the format and
    // would take tags in a message for markup.
    for (QLabel *label : status.findChildren<QLabel *>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(UiKitTest, DashedOutlineDrawsDashesOfFourWithGapsOfThree)
{
    // A wide rectangle with square corners: along its top edge, which starts
    // the contour at distance 0, the pixels run 4 on, 3 off.
    QImage image(80, 20, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so the ground is filled before anything is compared with
    // it.
    image.fill(Qt::white);
    {
        // The painter lives in its own block so that it has finished with the image before the
        // pixels are read.
        QPainter painter(&image);
        // The top edge at 4.5 runs through the middle of pixel row 4, the row read below, so a
        // thin line darkens that row instead of being split between two.
        DashedBorder::paintDashedOutline(painter, QRectF(0, 4.5, 70, 10), 0, Qt::black);
    }
    QString pattern;
    // 28 pixels are four whole periods of 4 + 3, well short of the corner at 70. The threshold of
    // 160 turns the greys of smoothing into a plain dash or gap.
    for (int x = 0; x < 28; ++x)
        pattern += qGray(image.pixel(x, 4)) < 160 ? u'#' : u'.';
    EXPECT_EQ(pattern, QStringLiteral("####...####...####...####..."));
}

TEST(UiKitTest, ChoiceBoxCutsALongEntryBeforeItsArrowAndHintsItWhole)
{
    const QString name = QStringLiteral("Проверка благонадёжности сотрудников службы безопасности");
    ChoiceBox box;
    box.setFont(theme::font(14));
    box.addItem(name);
    box.addItem(QStringLiteral("Интервью"));
    box.resize(240, 40);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    // The arrow takes the last 30 of the width; the text stops before it.
    const auto fitsBeforeArrow = [&box] {
        // Beyond the arrow's 30 a further 10 must stay free: at a width of 240 the text may take
        // 200, at 160 only 120.
        return QFontMetrics(box.font()).horizontalAdvance(box.shownText()) <= box.width() - 30 - 10;
    };
    EXPECT_TRUE(box.shownText().endsWith(u'…'));
    // The ellipsis is one character, so dropping the last one must leave an unchanged beginning of
    // the entry.
    EXPECT_TRUE(name.startsWith(box.shownText().chopped(1)));
    EXPECT_TRUE(fitsBeforeArrow());
    EXPECT_EQ(box.toolTip(), name);

    // A short entry is whole and needs no hint.
    box.setCurrentIndex(1);
    EXPECT_EQ(box.shownText(), QStringLiteral("Интервью"));
    EXPECT_EQ(box.toolTip(), QString());

    // Widened, the long entry is whole too; narrowed, the hint comes back;
    // without an entry the hint text is cut the same way.
    box.setCurrentIndex(0);
    box.resize(900, 40);
    EXPECT_EQ(box.shownText(), name);
    EXPECT_EQ(box.toolTip(), QString());
    box.resize(160, 40);
    EXPECT_TRUE(fitsBeforeArrow());
    EXPECT_EQ(box.toolTip(), name);
    box.setPlaceholderText(name);
    // Index -1 selects no entry, which makes the box show its placeholder.
    box.setCurrentIndex(-1);
    EXPECT_TRUE(box.shownText().endsWith(u'…'));
    EXPECT_TRUE(fitsBeforeArrow());
    EXPECT_EQ(box.toolTip(), name);
}

// Each way of leaving the dialog gets a fresh parent and dialog. Only the action button gives
// true; all the others, including the loss of the parent, must end the task with false rather than
// leave it waiting.
TEST(UiKitTest, ConfirmationIsYesOnlyForTheActionButton)
{
    enum class Answer { action, cancel, closeWindow, escape, parentGone };
    struct Case {
        Answer answer;
        bool confirmed;
    };
    for (const Case &c :
         {Case{Answer::action, true}, Case{Answer::cancel, false}, Case{Answer::closeWindow, false},
          Case{Answer::escape, false}, Case{Answer::parentGone, false}}) {
        // Created on the heap because one case deletes the parent while the dialog is open.
        auto *parent = new QWidget;
        parent->resize(600, 400);
        parent->show();
        // A QCoro task runs at once up to its first suspension, so the dialog is already open when
        // the call returns and can be answered before the task is awaited.
        QCoro::Task<bool> task =
            confirmAction(parent, QStringLiteral("Удалить профиль?"),
                          QStringLiteral("Профиль «Интервью» будет удалён."), QStringLiteral("Удалить"));
        auto *dialog = parent->findChild<QDialog *>(QLatin1String(kConfirmDialogObjectName));
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        auto *action = dialog->findChild<QPushButton *>(QStringLiteral("actionButton"));
        auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("cancelButton"));
        ASSERT_NE(action, nullptr);
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(action->accessibleName(), QStringLiteral("Удалить"));
        EXPECT_EQ(cancel->accessibleName(), QStringLiteral("Отмена"));
        if (c.answer == Answer::action)
            test::saveScreenshot(dialog, QStringLiteral("kit-confirmation"));
        switch (c.answer) {
        case Answer::action:
            QTest::mouseClick(action, Qt::LeftButton);
            break;
        case Answer::cancel:
            QTest::mouseClick(cancel, Qt::LeftButton);
            break;
        case Answer::closeWindow:
            dialog->close();
            break;
        case Answer::escape:
            QTest::keyClick(dialog, Qt::Key_Escape);
            break;
        case Answer::parentGone:
            // The dialog was found among the parent's children and is destroyed with it, so
            // dialog, action and cancel dangle from here on.
            delete parent;
            // Makes the delete at the end of the loop harmless, as deleting null does nothing.
            parent = nullptr;
            break;
        }
        EXPECT_EQ(test::awaitTask(std::move(task)), c.confirmed);
        delete parent;
    }
}

// The same dialog is run twice: done() closes it without destroying it, so it can be opened again,
// and the second run ends by its deletion.
TEST(UiKitTest, RunDialogGivesTheResultOrRejectedWhenTheDialogIsDestroyed)
{
    auto *dialog = new QDialog;
    QCoro::Task<int> accepted = runDialog(dialog);
    EXPECT_TRUE(dialog->isVisible());
    dialog->done(QDialog::Accepted);
    EXPECT_EQ(test::awaitTask(std::move(accepted)), QDialog::Accepted);

    QCoro::Task<int> destroyed = runDialog(dialog);
    // Deleted while the task is still suspended on it: the task must finish with Rejected, with no
    // result left to read from the dialog.
    delete dialog;
    EXPECT_EQ(test::awaitTask(std::move(destroyed)), QDialog::Rejected);
}

TEST(UiKitTest, GalleryOfTheSharedViews)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("UI kit"));
    auto *layout = new QVBoxLayout(&window);
    auto *header = new DialogHeader(Icon::settings, QStringLiteral("Настройки"));
    // The spy must be connected before the click at the end of the test, as it counts only signals
    // emitted after its creation.
    QSignalSpy closing(header, &DialogHeader::closeRequested);
    layout->addWidget(header);
    auto *content = new QWidget;
    auto *inner = new QVBoxLayout(content);
    inner->addWidget(
        new InlineStatus(QStringLiteral("Не удалось подключиться к LLM. Проверьте настройки."), true, false));
    inner->addWidget(
        new InlineStatus(QStringLiteral("Файл содержит строки, которые не удалось прочитать."), false, true));
    inner->addWidget(new InlineStatus(QStringLiteral("Текст скопирован."), false, false));
    auto *dashed = new DashedBorder(new QLabel(QStringLiteral("Добавить тему")));
    dashed->setMinimumHeight(48);
    inner->addWidget(dashed);
    auto *row = new QHBoxLayout;
    auto *go = new ActionButton(QStringLiteral("Сформировать отчёт"), Icon::description, false, 240);
    // An empty lambda still counts as an action, so the button is drawn enabled. The buttons below
    // that get none show the disabled look in the same picture.
    go->setOnPressed([] {});
    row->addWidget(go);
    auto *stop = new ActionButton(QStringLiteral("Стоп"), Icon::stop, true, 140);
    stop->setOnPressed([] {});
    row->addWidget(stop);
    row->addWidget(new ActionButton(QStringLiteral("Недоступно"), Icon::description, false, 160));
    auto *tiny = new TinyIconButton(Icon::arrowUp, QStringLiteral("Предыдущее совпадение"));
    tiny->setOnPressed([] {});
    row->addWidget(tiny);
    row->addWidget(new TinyIconButton(Icon::arrowDown, QStringLiteral("Следующее совпадение")));
    row->addWidget(new Spinner(16, theme::amber()));
    inner->addLayout(row);
    inner->addWidget(new EmptyState(Icon::sparkle, QStringLiteral("Результат не формировался")));
    // The views were created without parents; the layouts and the shell take them into the window,
    // which destroys them when the test ends.
    layout->addWidget(new PanelShell(content));
    window.resize(720, 640);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(header->closeButton(), Qt::LeftButton);
    EXPECT_EQ(closing.count(), 1);
    EXPECT_EQ(header->closeButton()->accessibleName(), QStringLiteral("Закрыть"));
    EXPECT_TRUE(iconFontAvailable());
    EXPECT_TRUE(theme::onestAvailable()); // the build embeds it
    // QFontInfo tells the family really used, not the one asked for, so a silent fallback to
    // another face fails here.
    EXPECT_EQ(QFontInfo(theme::font(14)).family(), QStringLiteral("Onest"));
    test::saveScreenshot(&window, QStringLiteral("kit-gallery"));
}

} // namespace
} // namespace nuv
