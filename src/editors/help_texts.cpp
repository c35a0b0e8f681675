#include "editors/help_texts.h"

#include "workspace/workspace_text.h"

namespace nuv::help_text {

const QStringList &workSteps()
{
    static const QStringList steps = {
        QStringLiteral("Выберите внешний API или настройте локальный сервер, затем нажмите «Подключить» на "
                       "верхней панели."),
        QStringLiteral("Создайте новый профиль обработки или выберите готовый."),
        QStringLiteral(
            "Выберите базовый шаблон или добавьте свой DOCX и разметьте в нём области «Результаты» "
            "и, если нужно, «Вопросы»."),
        QStringLiteral("Выберите формат результата: текст или таблица."),
        QStringLiteral("Добавьте файлы стенограмм в хронологическом порядке."),
        QStringLiteral("Нажмите «Сформировать отчёт», проверьте результат и сохраните его в файл."),
    };
    return steps;
}

const QList<HelpAuthor> &authors()
{
    // The product's authors and where to reach them.
    static const QList<HelpAuthor> list = {
        {QStringLiteral("Группа разработки NUV processor"), QStringLiteral("dev@nuv-processor.example")},
        {QStringLiteral("Методическая поддержка"), QStringLiteral("methods@nuv-processor.example")},
    };
    return list;
}

QString contextSizePhrase(qint64 ctx)
{
    return formatTokens(ctx) + QLatin1Char(' ') + tokensWord(ctx);
}

QList<HelpSection> tokenEstimateSections(qint64 ctx)
{
    return {
        {QStringLiteral("Что такое токены"),
         {QStringLiteral("Токен — единица измерения текста для языковой модели. Одно слово на кириллице — "
                         "это приблизительно два токена. Объём запроса к модели измеряется в токенах.")}},
        {QStringLiteral("Из чего состоит запрос"),
         {QStringLiteral("Запрос к модели состоит из двух частей:"),
          QStringLiteral("• Стенограмма — текст собеседования, который будет проанализирован."),
          QStringLiteral("• Профиль обработки — темы, по которым формируется отчёт, и инструкции к каждой "
                         "теме.")}},
        {QStringLiteral("Ограничения"),
         {QStringLiteral("У каждой модели есть максимальный объём текста, который она может обработать за "
                         "один раз. Если запрос превышает предел, обработка завершится ошибкой или сервер "
                         "отклонит запрос."),
          QStringLiteral("• Локальный сервер — ограничен размером контекстного окна из настроек (сейчас: ")
              + contextSizePhrase(ctx) + QStringLiteral(")."),
          QStringLiteral("• Сервер Тарвел — до 80 000 токенов."),
          QStringLiteral(
              "• Внешние провайдеры — ограничение нужно уточнять на сайте конкретного провайдера.")}},
        {QStringLiteral("Если превышен предел"),
         {QStringLiteral("Уменьшите количество файлов стенограмм, упростите формулировки тем и аннотации в "
                         "профиле обработки. Для локального сервера можно увеличить контекстное окно в "
                         "настройках.")}},
    };
}

const QString &profileHelpIntro()
{
    static const QString intro = QStringLiteral(
        "Профиль обработки — это список проверочных тем, из которых складывается отчёт. Формулировка и "
        "аннотация каждой темы попадают в запрос к модели, поэтому именно они определяют, что окажется в "
        "отчёте.");
    return intro;
}

const QStringList &profileHelpRules()
{
    static const QStringList rules = {
        QStringLiteral("Формулировка говорит, что нужно проверить. Пишите её конкретно: по формулировке "
                       "модель ищет факты в стенограмме."),
        QStringLiteral("Аннотация — короткая инструкция: что искать по теме и как изложить найденное. Она "
                       "необязательна, но делает отчёт точнее и ровнее по стилю."),
        QStringLiteral("Порядок тем — это порядок вопросов в отчёте. Его меняют стрелками «Выше» и «Ниже» "
                       "на карточке темы."),
        QStringLiteral("Формулировки должны быть уникальными: повторяющиеся темы не пройдут проверку при "
                       "сохранении."),
        QStringLiteral("Пустые карточки при сохранении отбрасываются. Карточка с аннотацией, но без "
                       "формулировки тоже не сохраняется: сначала укажите формулировку."),
        QStringLiteral("Удаление заполненной темы требует подтверждения."),
    };
    return rules;
}

const QStringList &exampleAnnotationLines()
{
    static const QStringList lines = {
        QStringLiteral("Отрази со слов опрашиваемого:"),
        QStringLiteral("1. Какие вещества употреблял и каким способом."),
        QStringLiteral("2. Период употребления: когда начал, когда употреблял в последний раз."),
        QStringLiteral("3. Частоту и количество."),
        QStringLiteral("4. Обстоятельства: где, с кем, лечился ли, были ли последствия."),
        QStringLiteral("Неразборчивый фрагмент стенограммы выдели полужирным курсивом и поставь после него "
                       "(?)."),
    };
    return lines;
}

} // namespace nuv::help_text
