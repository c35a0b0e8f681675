/*
 * Checks how an HTTP status and the server's detail text become a typed failure with a message for
 * the user, and two small rules of the record types. The status table drives one loop; the records
 * are checked directly.
 */
#include "llm/kvor/kvor_types.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

struct StatusCase {
    int status;
    const char *detail;
    KvorErrorKind kind;
    const char *message;
};

// The detail text decides between kinds that share a status, without regard to case: "QUOTA" turns
// a 429 into quota, and any other 429 means a running task. Among the 409 rows the order of the
// tests matters: "HWID already registered, request completed" also holds "completed", yet the
// device conflict wins. A status without a rule of its own, even 302, becomes a server error that
// shows the number and adds the detail if there is one.
const StatusCase kStatusCases[] = {
    {401, "", KvorErrorKind::auth, "Сервер КВОР не принял ключ устройства. Повторите подключение."},
    {403, "subscription expired", KvorErrorKind::expired,
     "Подписка на сервере КВОР истекла. Продлите ее в личном кабинете."},
    {429, "Request QUOTA exceeded", KvorErrorKind::quota,
     "Лимит запросов на сервере КВОР исчерпан. Пополните его в личном кабинете."},
    {429, "too many", KvorErrorKind::activeTask,
     "Сервер КВОР уже обрабатывает задачу. Дождитесь завершения и повторите."},
    {429, "", KvorErrorKind::activeTask,
     "Сервер КВОР уже обрабатывает задачу. Дождитесь завершения и повторите."},
    {409, "HWID already registered, request completed", KvorErrorKind::deviceConflict,
     "Устройство уже зарегистрировано на сервере КВОР, но его ключ утерян. Обратитесь в поддержку Тарвел."},
    {409, "Device exists", KvorErrorKind::deviceConflict,
     "Устройство уже зарегистрировано на сервере КВОР, но его ключ утерян. Обратитесь в поддержку Тарвел."},
    {409, "request already Completed", KvorErrorKind::conflictCompleted,
     "Сервер КВОР отклонил повторный запрос. Повторите обработку."},
    {409, "", KvorErrorKind::conflictActive,
     "Сервер КВОР уже обрабатывает задачу. Дождитесь завершения и повторите."},
    {413, "", KvorErrorKind::tooLarge, "Транскрипт слишком велик для обработки на сервере КВОР."},
    {503, "overloaded", KvorErrorKind::busy, "Сервер КВОР перегружен. Попробуйте через несколько минут."},
    {500, "database down", KvorErrorKind::server, "Ошибка сервера КВОР (HTTP 500). database down"},
    {502, "", KvorErrorKind::server, "Ошибка сервера КВОР (HTTP 502)."},
    {302, "", KvorErrorKind::server, "Ошибка сервера КВОР (HTTP 302)."},
};

TEST(KvorExceptionTest, StatusGivesKindMessageAndCode)
{
    for (const StatusCase &c : kStatusCases) {
        // Several rows share a status, so the trace needs the detail too to tell them apart.
        SCOPED_TRACE(testing::Message() << c.status << " " << c.detail);
        const KvorException error = KvorException::fromStatus(c.status, QString::fromUtf8(c.detail));
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.message(), QString::fromUtf8(c.message));
        EXPECT_EQ(error.text(), QString::fromUtf8(c.message)) << "the text form is the bare message";
        EXPECT_EQ(error.statusCode(), c.status);
    }
}

TEST(KvorRecordsTest, AuthorizationHeaderAndActiveSubscription)
{
    // The header joins device id and token with a dot after the word Device: "dev-1" and "tok"
    // give "Device dev-1.tok".
    EXPECT_EQ((KvorCredentials{QStringLiteral("dev-1"), QStringLiteral("tok")}).authorizationHeader(),
              QStringLiteral("Device dev-1.tok"));
    KvorDeviceStatus status;
    status.subscriptionStatus = QStringLiteral("active");
    EXPECT_TRUE(status.isActive());
    // The comparison is exact: a capital letter is enough to make the subscription count as
    // inactive.
    status.subscriptionStatus = QStringLiteral("Active");
    EXPECT_FALSE(status.isActive());
    status.subscriptionStatus = QStringLiteral("expired");
    EXPECT_FALSE(status.isActive());
}

} // namespace
} // namespace nuv
