/*
 * Holds two fixed tables of tool names and a lookup from a tool name to its server. The first
 * table assigns names to servers, the second regroups them for joint activation, and the lookup
 * consults only the first. Both are built on first call and shared by reference afterwards.
 * Grouped names are spelled out in both tables, so a rename has to reach both.
 */
#include "mcp/internal_servers.h"

#include <algorithm>

namespace velmor::mcp {

// Position matters: internal_server_of answers a place in this table, so inserting or moving an
// entry changes the numbers its callers get.
const std::vector<InternalServer>& internal_servers() {
  // Initialised once even when threads race for the first call, and const afterwards, so reading
  // needs no lock.
  static const std::vector<InternalServer> servers = {
      {"files", "files_server",
       {{"search_files", "read_file", "get_file_info", "list_recent_files", "list_folder_contents",
         "get_statistics"}}},
      {"filesystem", "filesystem_server", {{"fs_write_file", "fs_edit_file"}}},
      {"documents", "documents_server",
       {{"excel_create", "excel_read", "excel_edit", "excel_find", "docx_create", "docx_read",
         "docx_table_read", "docx_edit", "pptx_create", "pptx_read", "pptx_edit", "pdf_ocr", "pdf_read",
         "pdf_merge", "pdf_extract_pages", "pdf_rotate", "pdf_delete_pages", "pdf_reorder",
         "docx_extract_images", "describe_document"}}},
      {"integrations", "",
       {{"search_calendar", "get_event_details"},
        {"list_meeting_transcripts", "get_meeting_transcript_segment", "search_meeting_transcript"},
        {"search_emails", "get_email_content", "get_email_thread"},
        {"search_messages", "get_message_content"},
        {"search_notes", "get_note_content"},
        {"sync_integration"}}},
      {"orgnav", "",
       {{"get_my_profile", "get_my_manager", "get_my_direct_reports", "get_user_profile", "search_people"}}},
      {"websearch", "", {{"search_web", "scrape_url"}}},
      {"imagegen", "", {{"generate_image", "edit_image"}}},
      {"videogen", "", {{"generate_video"}}},
      {"shellexec", "shellexec_server", {{"shell_exec"}}},
      {"scheduler", "scheduler_server",
       {{"scheduler_create", "scheduler_list", "scheduler_update", "scheduler_delete",
         "scheduler_set_enabled"}}},
  };
  return servers;
}

// Groups do not follow server boundaries: the documents tools are split by file kind into four
// groups, while the calendar and meeting transcript lists of one server form a single group.
const std::vector<std::vector<std::string>>& tool_groups() {
  static const std::vector<std::vector<std::string>> groups = {
      {"search_files", "read_file", "get_file_info", "list_recent_files", "list_folder_contents", "get_statistics"},
      {"search_calendar", "get_event_details", "list_meeting_transcripts", "get_meeting_transcript_segment",
       "search_meeting_transcript"},
      {"search_emails", "get_email_content", "get_email_thread"},
      {"search_messages", "get_message_content"},
      {"search_notes", "get_note_content"},
      {"get_my_profile", "get_my_manager", "get_my_direct_reports", "get_user_profile", "search_people"},
      {"search_web", "scrape_url"},
      {"generate_image", "edit_image"},
      {"generate_video"},
      {"fs_write_file", "fs_edit_file"},
      {"shell_exec"},
      {"scheduler_create", "scheduler_list", "scheduler_update", "scheduler_delete", "scheduler_set_enabled"},
      {"sync_integration"},
      {"excel_create", "excel_read", "excel_edit", "excel_find"},
      {"docx_create", "docx_read", "docx_table_read", "docx_edit", "docx_extract_images"},
      {"pptx_create", "pptx_read", "pptx_edit"},
      {"pdf_ocr", "pdf_read", "pdf_merge", "pdf_extract_pages", "pdf_rotate", "pdf_delete_pages", "pdf_reorder"},
  };
  return groups;
}

// Scans in table order and stops at the first match: "search_emails" is in the fourth server's
// third list and gives 3, the server's place, not the list's.
int internal_server_of(const std::string& name) {
  const auto& servers = internal_servers();
  for (std::size_t i = 0; i < servers.size(); ++i)
    for (const auto& list : servers[i].lists)
      if (std::find(list.begin(), list.end(), name) != list.end()) return static_cast<int>(i);
  // Must be tested for before the result is used as an index.
  return -1;
}

}  // namespace velmor::mcp
