/*
 * Checks the parts of the cloud client that turn text into values: cleaning a typed base address,
 * joining it with an endpoint path, making request ids and parsing the JSON payload of one stream
 * event. None of these checks opens a connection or waits. Most are tables of input and expected
 * result, run in a loop that names the failing row. An address passes through two steps,
 * normalizing and then endpoint building, and the second one refuses with an exception what it
 * does not accept. The payload parser gives a list, since one payload can carry no event, one, or
 * a text and the reason it ended.
 */
#include "llm/kvor/kvor_client.h"
#include "llm/kvor/kvor_protocol.h"

#include "support/qt_printers.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(KvorBaseUrlTest, NormalizeTrimsAndDropsTrailingSlashes)
{
    // The last row starts with a UTF-8 byte order mark, which becomes one character that Qt does
    // not count as white space, so trimming alone would leave it in front of the scheme. A lone
    // slash shrinks to an empty address, which the endpoint builder refuses.
    const std::pair<const char *, const char *> cases[] = {
        {"  https://kvor.example//  ", "https://kvor.example"},
        {"https://kvor.example/api/", "https://kvor.example/api"},
        {"/", ""},
        {"", ""},
        {"\xef\xbb\xbfhttps://kvor.example", "https://kvor.example"},
    };
    for (const auto &[input, expected] : cases)
        EXPECT_EQ(KvorClient::normalizeBaseUrl(QString::fromUtf8(input)), QString::fromUtf8(expected))
            << input;
}

TEST(KvorBaseUrlTest, PlainHttpOnlyToLoopbackHosts)
{
    // Scheme and host are compared without regard to case, and the whole 127.x.x.x block counts as
    // loopback, not just 127.0.0.1.
    const char *allowed[] = {"https://kvor.example",  "HTTPS://kvor.example:8443/base",
                             "http://127.0.0.1:8080", "http://127.8.0.1",
                             "http://localhost:9000", "http://LOCALHOST",
                             "http://[::1]:8080"};
    for (const char *base : allowed) {
        const QUrl url = kvor::endpointUrl(QString::fromUtf8(base), QStringLiteral("/api/v1/devices/status"));
        EXPECT_EQ(url, QUrl(QString::fromUtf8(base) + QStringLiteral("/api/v1/devices/status"))) << base;
    }
    const char *refused[] = {"http://kvor.example",
                             "http://10.0.0.1",
                             "http://localhost.kvor.example",
                             "ftp://kvor.example",
                             "file:///etc",
                             "kvor.example",
                             ""};
    for (const char *base : refused) {
        try {
            kvor::endpointUrl(QString::fromUtf8(base), QStringLiteral("/api/v1/devices/status"));
            // Reached when the call returns normally. An exception of another type is not caught
            // here, and gtest then fails the test with it.
            ADD_FAILURE() << base << " was not refused";
        } catch (const KvorException &error) {
            EXPECT_EQ(error.kind(), KvorErrorKind::network) << base;
            EXPECT_EQ(error.message(),
                      QStringLiteral("Адрес сервера КВОР должен начинаться с https://: ключ "
                                     "устройства нельзя передавать по незащищенному соединению."));
        }
    }
}

TEST(KvorUuidTest, VersionFourRfcVariantAndRandom)
{
    // The third group begins with the version digit 4. The fourth begins with 8, 9, a or b, the
    // four hex digits whose top two bits are 10. Braces and capital letters do not match.
    const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = KvorClient::newUuidV4();
        EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    // A set drops duplicates, so a single repeated id would leave 199.
    EXPECT_EQ(seen.size(), 200);
}

struct PayloadCase {
    const char *payload;
    std::optional<KvorEvent> event;
};

TEST(KvorEventPayloadTest, PayloadsGiveTheirEvents)
{
    // Fractions are cut, not rounded: 2.9 gives 2 and 41.7 gives 41. A field that is absent often
    // has a default (position 1, a usage without a count), while one of the wrong type, such as
    // "3" or "many", drops the event. Broken JSON gives an empty list and no exception.
    const PayloadCase cases[] = {
        {R"({"type":"task_created","task_id":"t-1"})", KvorTaskCreated{QStringLiteral("t-1")}},
        {R"({"type":"task_created","task_id":17})", KvorTaskCreated{QStringLiteral("17")}},
        {R"({"type":"task_created","task_id":""})", std::nullopt},
        {R"({"type":"task_created"})", std::nullopt},
        {R"({"type":"queue_position","position":3})", KvorQueuePosition{3}},
        {R"({"type":"queue_position","position":2.9})", KvorQueuePosition{2}},
        {R"({"type":"queue_position"})", KvorQueuePosition{1}},
        {R"({"type":"queue_position","position":"3"})", std::nullopt},
        {R"({"type":"start"})", KvorStarted{}},
        {R"({"type":"usage","quota_remaining":{"requests":41.7}})", KvorUsage{41}},
        {R"({"type":"usage","quota_remaining":{"requests":0}})", KvorUsage{0}},
        {R"({"type":"usage","quota_remaining":{"tokens":5}})", KvorUsage{}},
        {R"({"type":"usage","quota_remaining":[1]})", KvorUsage{}},
        {R"({"type":"usage"})", KvorUsage{}},
        {R"({"type":"usage","quota_remaining":{"requests":"many"}})", std::nullopt},
        {R"({"type":"cancelled"})", KvorCancelled{}},
        {R"({"type":"error","error":"Модель недоступна"})",
         KvorStreamError{QStringLiteral("Модель недоступна")}},
        {R"({"type":"error"})", KvorStreamError{QStringLiteral("Ошибка сервера КВОР.")}},
        {R"({"choices":[{"delta":{"content":"Привет"}}]})", KvorTextChunk{QStringLiteral("Привет")}},
        {R"({"type":"chunk","choices":[{"delta":{"content":"a"}}]})", KvorTextChunk{QStringLiteral("a")}},
        {R"({"choices":[{"delta":{"content":""}}]})", std::nullopt},
        {R"({"choices":[{"delta":{"content":5}}]})", std::nullopt},
        {R"({"choices":[{"delta":{}}]})", std::nullopt},
        {R"({"choices":[{"message":{"content":"x"}}]})", std::nullopt},
        {R"({"choices":[]})", std::nullopt},
        {R"({"choices":["x"]})", std::nullopt},
        {R"([{"type":"start"}])", std::nullopt},
        {R"(not json)", std::nullopt},
        {R"({"type":"start")", std::nullopt},
    };
    for (const PayloadCase &c : cases) {
        SCOPED_TRACE(c.payload);
        const QList<KvorEvent> events = kvor::parseEventPayload(QString::fromUtf8(c.payload));
        // Must stop the test on a mismatch, since first() on an empty list is not allowed.
        ASSERT_EQ(events.size(), c.event ? 1 : 0);
        if (c.event) {
            EXPECT_TRUE(events.first() == *c.event) << "event kind " << events.first().index();
        }
    }
}

// A piece of the answer that names the reason it ended gives its text, then
// the reason; "length" says the answer was cut at its limit.
TEST(KvorEventPayloadTest, APieceThatNamesItsFinishReasonGivesItAfterTheText)
{
    const QList<KvorEvent> cut = kvor::parseEventPayload(
        QStringLiteral(R"({"choices":[{"delta":{"content":"конец"},"finish_reason":"length"}]})"));
    // The size is asserted before the list is indexed, and the alternative is asserted below
    // before std::get, which would throw for another one.
    ASSERT_EQ(cut.size(), 2);
    EXPECT_TRUE(cut[0] == KvorEvent(KvorTextChunk{QStringLiteral("конец")}));
    ASSERT_TRUE(std::holds_alternative<KvorFinishReason>(cut[1]));
    EXPECT_TRUE(std::get<KvorFinishReason>(cut[1]).cutAtLimit());

    const QList<KvorEvent> stop =
        kvor::parseEventPayload(QStringLiteral(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"));
    ASSERT_EQ(stop.size(), 1);
    ASSERT_TRUE(std::holds_alternative<KvorFinishReason>(stop[0]));
    EXPECT_FALSE(std::get<KvorFinishReason>(stop[0]).cutAtLimit());

    // A null reason means the answer goes on, so with an empty delta there is nothing to report.
    EXPECT_TRUE(kvor::parseEventPayload(QStringLiteral(R"({"choices":[{"delta":{},"finish_reason":null}]})"))
                    .isEmpty());
}

} // namespace
} // namespace nuv
