/*
 * Holds the delegate profiles and the hooks that watch a sub-agent's run. SubAgentRelay remembers
 * the current iteration from the chunks, notes a tool call's start in before_tool_call and pairs
 * it with the result in after_tool_call, so the parent's stream gets a start item and later a
 * completion or error item under the sub-agent's name. The state these hooks share sits behind one
 * mutex, which is released before anything is sent. SubAgentReporter stays out of the stream and
 * writes the run's end to the log.
 */
#include "chat_kestrun/sub_agents.h"

#include "chat_kestrun/source_registry.h"
#include "core/text.h"
#include "core/uuid.h"
#include "kestrun/message.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace velmor::chat_kestrun {

// Built on the first call and kept for the life of the program, so callers may hold on to the
// reference. The analyst gets 25 steps and 600 seconds against the researcher's 15 and 300, and
// read_file is the one tool both lists share.
const std::vector<SubAgentProfile>& sub_agent_profiles() {
  static const std::vector<SubAgentProfile> profiles = {
      {"delegate_researcher",
       "Delega una pregunta de investigación a un sub-agente con acceso a web, correo, calendario, Teams, OneNote y "
       "archivos. Útil cuando la respuesta requiere cruzar 3 o más búsquedas relacionadas. Pasa un `prompt` "
       "autocontenido — el sub-agente no ve tu conversación con el usuario. Devuelve texto sintetizado con citas "
       "[N] que se integran automáticamente en tu respuesta.",
       "v2/sub_agents/researcher.txt",
       {"search_web", "scrape_url", "search_emails", "get_email_content", "get_email_thread", "search_calendar",
        "get_event_details", "search_messages", "get_message_content", "list_meeting_transcripts",
        "get_meeting_transcript_segment", "search_meeting_transcript", "search_notes", "get_note_content",
        "search_files", "read_file"},
       15,
       std::chrono::seconds(300)},
      {"delegate_analyst",
       "Delega análisis profundo de archivos concretos (Office, PDF, datos tabulares) a un sub-agente. Útil cuando "
       "vas a leer/procesar varios documentos para una sola pregunta. El sub-agente no busca en otras fuentes — "
       "pásale rutas o queries específicas en el `prompt`. El `prompt` debe ser autocontenido (el sub-agente no ve "
       "tu conversación con el usuario). Devuelve texto sintetizado con citas [N] que se integran en tu respuesta.",
       "v2/sub_agents/analyst.txt",
       {"read_file", "pdf_read", "pdf_ocr", "docx_read", "docx_table_read", "docx_extract_images", "excel_read",
        "excel_find", "pptx_read", "describe_document", "shell_exec"},
       25,
       std::chrono::seconds(600)},
  };
  return profiles;
}

void SubAgentRelay::on_chunk(const kestrun::AgentChunk& chunk) {
  // Chunks of other kinds are ignored, so the sub-agent's own text does not reach the parent's
  // stream from here.
  if (const auto* step = std::get_if<kestrun::chunk::StepStarted>(&chunk)) {
    std::lock_guard g(mu_);
    iteration_ = step->iteration;
  }
}

kestrun::ToolCallDecision SubAgentRelay::before_tool_call(const kestrun::Uuid&, const kestrun::Uuid&,
                                                          const std::string& name, const nlohmann::json& args,
                                                          const kestrun::CancellationToken&) {
  const std::string call_id = core::uuid_v4();
  std::uint64_t iteration;
  {
    std::lock_guard g(mu_);
    // Open calls queue up per tool name, oldest first, because the matching after_tool_call is
    // looked up by name.
    open_[name].push_back({call_id, clock_.now()});
    // Copied under the lock so that the item can be built and sent after the lock is gone.
    iteration = iteration_;
  }
  tx_.send(stream::ToolStart{call_id, name, kestrun::compact_json(args), sub_agent_, iteration});
  // The relay just observes: no call is refused or held back here.
  return kestrun::ToolCallDecision::proceed();
}

void SubAgentRelay::after_tool_call(const kestrun::Uuid&, const kestrun::Uuid&, const std::string& name,
                                    const nlohmann::json&, const kestrun::ToolOutput& result,
                                    const kestrun::CancellationToken&) {
  std::optional<std::uint64_t> elapsed;
  std::uint64_t iteration;
  {
    std::lock_guard g(mu_);
    iteration = iteration_;
    auto it = open_.find(name);
    // Takes the oldest open call of this name. With two read_file calls begun at 0 ms and 40 ms,
    // the first result, at 100 ms, is measured from 0 and reports 100; the next is measured from
    // 40. When no start was recorded, elapsed stays empty instead of reading 0.
    if (it != open_.end() && !it->second.empty()) {
      const auto started = it->second.front().started;
      it->second.pop_front();
      elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count());
    }
  }
  const std::string text = kestrun::join_text_parts(result.content, "\n");
  if (!result.is_error) {
    stream::ToolComplete done;
    done.tool_name = name;
    done.elapsed_ms = elapsed;
    done.result_text = text;
    // The preview is the result itself, without the source lines put in front of it.
    nlohmann::json parsed = nlohmann::json::parse(split_source_preamble(text).second, nullptr, false);
    // Parsing runs with exceptions off, so a result that is not JSON comes back as discarded and
    // is sent without a preview. result_text still carries the full text, source lines included.
    if (!parsed.is_discarded()) done.result_preview = std::move(parsed);
    done.sub_agent = sub_agent_;
    done.iteration = iteration;
    tx_.send(std::move(done));
  } else {
    tx_.send(stream::ToolError{name, text, elapsed, sub_agent_, iteration});
  }
}

namespace {

std::string stop_name(const kestrun::StopReason& reason) {
  using K = kestrun::StopReason::Kind;
  switch (reason.kind) {
    case K::EndTurn: return "EndTurn";
    case K::ToolUse: return "ToolUse";
    case K::MaxTokens: return "MaxTokens";
    case K::StopSequence: return "StopSequence";
    case K::Aborted: return "Aborted";
    // The detail is kept for this kind, since the name alone would not tell one such stop from
    // another.
    case K::Other: return "Other(" + core::debug_quoted(reason.detail) + ")";
  }
  // Reached just for a value outside the enumerators, as the cases above all return.
  return "Other";
}

}  // namespace

void SubAgentReporter::on_run_finished(const kestrun::Uuid&, const kestrun::StopReason& reason,
                                       const kestrun::RunUsage& usage, const std::vector<kestrun::AgentMessage>&) {
  // A normal end and an abort have their own wording, and the abort is raised to a warning with
  // its detail. Other stops, such as MaxTokens, are logged as information under their stop name.
  if (reason.kind == kestrun::StopReason::Kind::EndTurn) {
    logger::info("sub_agent", fmt::format("{} completed (in={}, out={})", profile_, usage.input_tokens,
                                          usage.output_tokens));
  } else if (reason.is_aborted()) {
    logger::warn("sub_agent", fmt::format("{} aborted: {} (in={}, out={})", profile_, reason.detail,
                                          usage.input_tokens, usage.output_tokens));
  } else {
    logger::info("sub_agent", fmt::format("{} finished: {} (in={}, out={})", profile_, stop_name(reason),
                                          usage.input_tokens, usage.output_tokens));
  }
}

void SubAgentReporter::on_run_error(const kestrun::Uuid&, const kestrun::EngineError& error) {
  logger::warn("sub_agent", fmt::format("{} errored: {}", profile_, error.text()));
}

}  // namespace velmor::chat_kestrun
