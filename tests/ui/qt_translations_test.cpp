// Qt's own texts in the program's language: the standard buttons, Qt's file
// dialog and the context menu of a text field, from the catalogue that the
// program loads at start.

#include "support/qt_printers.h"
#include "ui/qt_translations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTranslator>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace nuv {
namespace {

QStringList actionTexts(const QMenu &menu)
{
    QStringList texts;
    for (const QAction *action : menu.actions())
        if (!action->isSeparator())
            texts += action->text();
    return texts;
}

TEST(QtTranslationsTest, DialogsAndMenusOfQtSpeakRussian)
{
#ifdef Q_OS_WIN
    // The test program lies in the build, not in the program folder: the
    // catalogue that the installation puts there.
    const std::unique_ptr<QTranslator> catalogue(
        installQtTranslations(*qApp, {QStringLiteral("Z:" NUV_QT_TRANSLATIONS_DIR)}));
#else
    const std::unique_ptr<QTranslator> catalogue(installQtTranslations(*qApp)); // Qt's own folder
#endif
    ASSERT_NE(catalogue, nullptr); // deleted at the end, it leaves the other tests' texts alone

    QLineEdit field(QStringLiteral("текст"));
    field.selectAll();
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    EXPECT_EQ(actionTexts(*menu),
              (QStringList{"&Отменить действие\tCtrl+Z", "&Повторить действие\tCtrl+Y", "&Вырезать\tCtrl+X",
                           "&Копировать\tCtrl+C", "В&ставить\tCtrl+V", "Удалить", "Выделить всё\tCtrl+A"}));

    const std::pair<QDialogButtonBox::StandardButton, QString> standardButtons[] = {
        {QDialogButtonBox::Save, "Сохранить"}, {QDialogButtonBox::Open, "Открыть"},
        {QDialogButtonBox::Close, "Закрыть"},  {QDialogButtonBox::Cancel, "Отмена"},
        {QDialogButtonBox::Yes, "&Да"},        {QDialogButtonBox::No, "&Нет"},
    };
    for (const auto &[which, text] : standardButtons) {
        QDialogButtonBox box(which);
        EXPECT_EQ(box.button(which)->text(), text);
    }

    // Qt's own file dialog, as the Linux program shows it.
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const auto *fileNameLabel = dialog.findChild<QLabel *>(QStringLiteral("fileNameLabel"));
    ASSERT_NE(fileNameLabel, nullptr);
    EXPECT_EQ(fileNameLabel->text(), QStringLiteral("&Имя файла:"));
    const auto *dialogButtons = dialog.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    ASSERT_NE(dialogButtons, nullptr);
    EXPECT_EQ(dialogButtons->button(QDialogButtonBox::Save)->text(), QStringLiteral("&Сохранить"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    EXPECT_EQ(dialogButtons->button(QDialogButtonBox::Open)->text(), QStringLiteral("&Открыть"));
    EXPECT_EQ(dialogButtons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
}

} // namespace
} // namespace nuv
