/*
 * Builds the MCP configuration value for one session and renders it as JSON text.
 * build_session_mcp_config creates the mcpServers object with the desktop server and, when given,
 * the platform server; add_hub_server then inserts the hub's server into that same value, and
 * session_mcp_config_text prints the result. Each server has the same command/args/env shape, made
 * by server().
 */
#include "qm-agents/session_mcp_config.hpp"

#include "qm-proto/json_pretty.hpp"

namespace qm::agents {

using qm::proto::Object;
using qm::proto::Value;

namespace {

Value env_object(const EnvPairs& pairs) {
  Object env;
  // Because of insert_or_assign, a later pair with a repeated name replaces the earlier value.
  for (const auto& [name, value] : pairs) env.insert_or_assign(name, Value(value));
  return Value(std::move(env));
}

Value server(const std::string& command, Value::Array args, Value env) {
  return Value(Object{{"command", Value(command)}, {"args", Value(std::move(args))}, {"env", std::move(env)}});
}

}  // namespace

Value build_session_mcp_config(const EnvPairs& desktop_env, const std::optional<PlatformServer>& platform,
                               const std::string& desktop_session, const std::string& desktop_program) {
  EnvPairs env = desktop_env;
  // Appended last so that, through env_object's insert_or_assign, it overrides any QM_SESSION_ID
  // already present in desktop_env.
  env.emplace_back("QM_SESSION_ID", desktop_session);
  Object servers;
  servers.insert_or_assign(
      "qm-desktop",
      server(desktop_program, {Value("serve"), Value("--session"), Value(desktop_session)}, env_object(env)));
  if (platform)
    servers.insert_or_assign("kelvane-platform",
                             server(platform->node, {Value(platform->script)}, env_object(platform->env)));
  return Value(Object{{"mcpServers", Value(std::move(servers))}});
}

void add_hub_server(Value& config, const std::string& own_exe, const std::string& conversation,
                    const std::string& runtime_dir, const std::string& home) {
  Value& servers = config.as_object()["mcpServers"];
  // A missing or non-object entry is reset to an empty object before the hub server goes in.
  if (!servers.is_object()) servers = Value(Object{});
  // The hub server's environment holds only QM_RUNTIME_DIR and HOME, none of the desktop
  // variables.
  servers.as_object().insert_or_assign(
      "qm-hub", server(own_exe, {Value("mcp"), Value("--conversation"), Value(conversation)},
                       Value(Object{{"QM_RUNTIME_DIR", Value(runtime_dir)}, {"HOME", Value(home)}})));
}

std::string session_mcp_config_text(const Value& config) { return qm::proto::to_pretty_json(config); }

}  // namespace qm::agents
