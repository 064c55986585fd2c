#include "bridge/bridge.h"

#include <optional>

#include <glib.h>

#include "config/config.h"
#include "relay/relay.h"
#include "stream/stream_task.h"

namespace kp {

namespace {

using nlohmann::json;

// Shell services carry this prefix; no application command does.
constexpr std::string_view kServicePrefix = "plugin:";

Error invalid_args(std::string_view argument, std::string_view command, std::string_view reason) {
    return Error{"invalid args `" + std::string(argument) + "` for command `" +
                 std::string(command) + "`: " + std::string(reason)};
}

Error missing_key(std::string_view argument, std::string_view command) {
    return invalid_args(
        argument, command,
        "command " + std::string(command) + " missing required key " + std::string(argument));
}

std::string json_kind(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            return "string " + value.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

const json* member(const json& args, std::string_view name) {
    if (!args.is_object())
        return nullptr;
    auto found = args.find(name);
    return found == args.end() ? nullptr : &*found;
}

Result<std::string> string_arg(const json& args, std::string_view name, std::string_view command) {
    const json* value = member(args, name);
    if (value == nullptr)
        return missing_key(name, command);
    if (!value->is_string()) {
        return invalid_args(name, command,
                            "invalid type: " + json_kind(*value) + ", expected a string");
    }
    return value->get<std::string>();
}

// Absent and null both mean "no body".
Result<std::optional<std::string>> optional_string_arg(const json& args, std::string_view name,
                                                       std::string_view command) {
    const json* value = member(args, name);
    if (value == nullptr || value->is_null())
        return std::optional<std::string>{};
    if (!value->is_string()) {
        return invalid_args(name, command,
                            "invalid type: " + json_kind(*value) + ", expected a string");
    }
    return std::optional<std::string>{value->get<std::string>()};
}

// Absent and null both mean false.
Result<bool> optional_bool_arg(const json& args, std::string_view name, std::string_view command) {
    const json* value = member(args, name);
    if (value == nullptr || value->is_null())
        return false;
    if (!value->is_boolean()) {
        return invalid_args(name, command,
                            "invalid type: " + json_kind(*value) + ", expected a boolean");
    }
    return value->get<bool>();
}

Result<PanelConfig> config_arg(const json& args) {
    const json* value = member(args, "config");
    if (value == nullptr)
        return missing_key("config", "save_config");
    auto parsed = parse_config(value->dump());
    if (!parsed)
        return invalid_args("config", "save_config", parsed.error());
    return parsed;
}

// In field order, which the page and anyone reading its answers see. A file
// that could not be read adds one member after them, so that the setup
// screen can say so; a page that does not know it reads the five as before.
Answer config_to_json(const PanelConfig& config, const std::optional<ConfigProblem>& problem) {
    Answer answer = Answer::object();
    for (const ConfigField& field : kConfigFields)
        answer[std::string(field.name)] = config.*field.member;
    if (problem) {
        answer["unreadable_config"] = {
            {"path", problem->path}, {"reason", problem->reason}, {"kept_as", problem->kept_as}};
    }
    return answer;
}

void save_config_command(Backend& state, const json& args, const Reply& reply) {
    auto config = config_arg(args);
    if (!config)
        return reply(Error{config.error()});
    // The file first: the live record changes only once the new text is safely on disk.
    if (Status saved = save_config_to(config_dir(), config.value()); !saved) {
        return reply(Error{saved.error()});
    }
    state.config = std::move(config).value();
    state.config_problem.reset();
    reply(Answer(nullptr));
}

void api_request_command(Backend& state, const json& args, const Reply& reply) {
    auto request = api_request_args(args);
    if (!request)
        return reply(Error{request.error()});
    const ApiRequestArgs& call = request.value();
    // The answer itself, not the page, says which message a held notice is.
    std::optional<std::uint64_t> notice;
    if (relay_method(call.method) == "GET")
        notice = completed_notice_id(call.path, state.config.panel_id);
    std::weak_ptr<NoticeHold> hold;
    if (notice && state.notices->holds(*notice))
        hold = state.notices;
    api_request(state.relay_calls, *state.client, state.config, call.method, call.path, call.body,
                [reply, notice, hold](Result<std::string> answer) {
                    if (const auto notices = hold.lock()) {
                        notices->complete(*notice,
                                          answer ? std::optional(answer.value()) : std::nullopt);
                    }
                    if (!answer)
                        return reply(Error{answer.error()});
                    reply(Answer(std::move(answer).value()));
                });
}

void announce_command(EventSink& app, const json& args, const Reply& reply) {
    constexpr std::string_view kName = "announce";
    auto text = string_arg(args, "text", kName);
    if (!text)
        return reply(Error{text.error()});
    auto notified = optional_bool_arg(args, "notified", kName);
    if (!notified)
        return reply(Error{notified.error()});
    app.announce(text.value(), notified.value());
    reply(Answer(nullptr));
}

}  // namespace

Result<ApiRequestArgs> api_request_args(const json& args) {
    constexpr std::string_view kName = "api_request";
    auto method = string_arg(args, "method", kName);
    if (!method)
        return Error{method.error()};
    auto path = string_arg(args, "path", kName);
    if (!path)
        return Error{path.error()};
    auto body = optional_string_arg(args, "body", kName);
    if (!body)
        return Error{body.error()};
    return ApiRequestArgs{std::move(method).value(), std::move(path).value(),
                          std::move(body).value()};
}

void start_sse(Backend& backend, EventSink& sink) {
    backend.stream_task.reset();
    backend.stream_task = std::make_unique<StreamTask>(backend.client, backend.config, sink,
                                                       make_retry_timer(), backend.notices);
}

void stop_sse(Backend& backend) {
    backend.stream_task.reset();
}

void interrupt_sse(Backend& backend, const std::string& reason) {
    if (backend.stream_task)
        backend.stream_task->interrupt(reason);
}

void dispatch_command(Backend& state, EventSink& app, const std::string& name, const json& args,
                      const Reply& reply) {
    if (name == "get_config")
        return reply(config_to_json(state.config, state.config_problem));
    if (name == "save_config")
        return save_config_command(state, args, reply);
    if (name == "api_request")
        return api_request_command(state, args, reply);
    if (name == "start_sse") {
        start_sse(state, app);
        return reply(Answer(nullptr));
    }
    if (name == "stop_sse") {
        stop_sse(state);
        return reply(Answer(nullptr));
    }
    if (name == "request_notification_permission")
        return reply(Answer(true));
    if (name == "announce")
        return announce_command(app, args, reply);
    if (name == "notification_server") {
        const NotificationServer server = app.notification_server();
        return reply(
            Answer{{"present", server.present}, {"name", server.name}, {"keeps", server.keeps}});
    }
    if (name.starts_with(kServicePrefix)) {
        // The desktop's notification service cannot withdraw a shown notification.
        return reply(Error{"Service call " + name + " is not available on this desktop"});
    }
    reply(Error{"Command " + name + " not found"});
}

bool is_valid_event_name(std::string_view name) {
    if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
        return false;
    }
    for (const char* at = name.data(); at < name.data() + name.size(); at = g_utf8_next_char(at)) {
        gunichar c = g_utf8_get_char(at);
        if (!g_unichar_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_')
            return false;
    }
    return true;
}

}  // namespace kp
