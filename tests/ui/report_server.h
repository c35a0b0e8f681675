#pragma once

// The scripted OpenAI-compatible server of the window tests that stream a
// report, and the workspace pointed at it.

#include "fakes/http_test_server.h"
#include "workspace_fixture.h"

#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace nuv::test {

// A scripted OpenAI-compatible server: the probe gets 200, a streamed
// request gets the report in pieces, `interval` apart.
inline void serveReport(HttpTestServer &server, QStringList pieces, std::chrono::milliseconds interval)
{
    server.setHandler([pieces, interval](const RecordedRequest &request) -> std::optional<ScriptedReply> {
        if (request.path.endsWith("/models"))
            return ScriptedReply::json(200, {{"data", OrderedJson::array({{{"id", "m"}}})}});
        if (!request.json().value("stream", false))
            return ScriptedReply::json(200, {{"choices", OrderedJson::array()}});
        auto remaining = std::make_shared<QStringList>(pieces);
        auto done = std::make_shared<bool>(false);
        ScriptedReply reply = ScriptedReply::eventStream({});
        reply.bodySource = [remaining, done]() -> QByteArray {
            if (*done)
                return {};
            if (remaining->isEmpty()) {
                *done = true;
                return "data: [DONE]\n\n";
            }
            const QString piece = remaining->takeFirst();
            return ScriptedReply::sseData(
                {{"choices", OrderedJson::array({{{"delta", {{"content", piece.toStdString()}}}}})}});
        };
        reply.generatedInterval = interval;
        return reply;
    });
}

inline void useExternalServer(WorkspaceFixture &fixture, const HttpTestServer &server)
{
    LocalLlmSettings settings =
        fixture.state().llmSettings().copyWith({.provider = LlmProvider::external,
                                                .externalServerUrl = server.urlText(QStringLiteral("/v1")),
                                                .externalModel = QStringLiteral("m")});
    fixture.state().setLlmSettings(settings);
}

} // namespace nuv::test
