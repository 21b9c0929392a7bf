// OneNote against the fake Graph as the service answers: sections live in
// the notebook and in section groups at any depth; a page can be deleted or
// moved to another section; a damaged answer is a failure of its section.

#include "mirror_fixture.h"
#include "sync_v2/onenote/onenote_provider.h"

#include <fmt/format.h>

#include <map>

namespace velmor::testing {
namespace {

using nlohmann::json;

struct Page {
  std::string section;
  std::string text;
  std::string modified = "2027-03-01T10:00:00Z";
};

// One notebook: section "s1" at its top, group "g1" holding "s2" and group
// "g2", which holds "s3".
struct OneNoteService {
  std::map<std::string, std::string> sections = {{"s1", "Apuntes"}, {"s2", "Semana 1"}, {"s3", "Semana 0"}};
  std::map<std::string, Page> pages;

  static json section(const std::string& id, const std::string& name) {
    return {{"id", id}, {"displayName", name}, {"createdDateTime", "2027-01-01T00:00:00Z"},
            {"lastModifiedDateTime", "2027-01-01T00:00:00Z"}};
  }
  void publish(FakeGraph& graph) const {
    graph.set_collection(graph_path("/me/onenote/notebooks"),
                         {{{"id", "nb1"}, {"displayName", "Curso de Álgebra"},
                           {"createdDateTime", "2027-01-01T00:00:00Z"},
                           {"lastModifiedDateTime", "2027-01-01T00:00:00Z"}, {"isShared", false}}});
    graph.set_collection(graph_path("/me/onenote/notebooks/nb1/sections"), {section("s1", sections.at("s1"))});
    graph.set_collection(graph_path("/me/onenote/notebooks/nb1/sectionGroups"),
                         {{{"id", "g1"}, {"displayName", "Tareas"}}});
    graph.set_collection(graph_path("/me/onenote/sectionGroups/g1/sections"), {section("s2", sections.at("s2"))});
    graph.set_collection(graph_path("/me/onenote/sectionGroups/g1/sectionGroups"),
                         {{{"id", "g2"}, {"displayName", "Entregadas"}}});
    graph.set_collection(graph_path("/me/onenote/sectionGroups/g2/sections"), {section("s3", sections.at("s3"))});
    graph.set_collection(graph_path("/me/onenote/sectionGroups/g2/sectionGroups"), {});
    for (const auto& [sid, name] : sections) {
      std::vector<json> listed;
      for (const auto& [pid, p] : pages)
        if (p.section == sid)
          listed.push_back({{"id", pid}, {"title", "Página " + pid}, {"createdDateTime", "2027-01-01T00:00:00Z"},
                            {"lastModifiedDateTime", p.modified},
                            {"links", {{"oneNoteWebUrl", {{"href", "https://notas.quellon.example/" + pid}}}}}});
      // Graph lists pages a few at a time.
      graph.set_collection({"me", "onenote", "sections", sid, "pages"}, std::move(listed), 2);
    }
    for (const auto& [pid, p] : pages) {
      FakeHttpResponse html = FakeHttpResponse::text(200, "<html><body><p>" + p.text + "</p></body></html>");
      html.content_type = "text/html";
      graph.set_response("GET", {"me", "onenote", "pages", pid, "content"}, html);
    }
  }
  std::set<std::string> live() const {
    std::set<std::string> out;
    for (const auto& [pid, p] : pages) out.insert(pid + "|" + p.section + "|" + sections.at(p.section));
    return out;
  }
  std::set<std::string> ids() const {
    std::set<std::string> out;
    for (const auto& [pid, p] : pages) out.insert(pid);
    return out;
  }
};

class OneNoteMirrorTest : public MirrorTest {
 protected:
  std::shared_ptr<pipeline::SyncProvider> provider() {
    return std::make_shared<sync_v2::onenote::OneNoteProvider>(client(), store_, std::nullopt, false);
  }
  std::set<std::string> stored() {
    return strings(
        "SELECT p.id, p.section_id, s.display_name FROM onenote_pages p JOIN onenote_sections s ON s.id = p.section_id");
  }
  OneNoteService service_;
};

TEST_F(OneNoteMirrorTest, AChangeRoundLeavesTheCopyAsTheServiceHasIt) {
  service_.pages = {{"p1", {"s1", "definiciones"}},
                    {"p2", {"s1", "ejemplos"}},
                    {"p3", {"s1", "ejercicios"}},
                    {"p4", {"s2", "lista de tareas"}},
                    {"p5", {"s3", "primera entrega"}}};
  service_.publish(graph_);
  auto first = sync(provider());
  EXPECT_EQ(first.items_failed, 0u);
  // The sections inside groups, at both depths, are read.
  ASSERT_EQ(stored(), service_.live());
  ASSERT_EQ(indexed("OneNotePage"), service_.ids());

  service_.pages.erase("p2");
  // Moved without a change of its own: its time stays.
  service_.pages["p3"].section = "s3";
  service_.pages["p4"] = {"s2", "lista de tareas revisada", "2027-03-02T10:00:00Z"};
  service_.publish(graph_);
  auto second = sync(provider());

  EXPECT_EQ(stored(), service_.live());
  EXPECT_EQ(indexed("OneNotePage"), service_.ids());
  EXPECT_EQ(second.items_deleted, 1u);
  EXPECT_EQ(second.items_synced, 2u);
  EXPECT_EQ(strings("SELECT content FROM onenote_pages WHERE id = 'p4'"), std::set<std::string>{"lista de tareas revisada"});
}

TEST_F(OneNoteMirrorTest, WhatCannotBeReadFailsByNameAndKeepsItsPages) {
  service_.pages = {{"p1", {"s1", "definiciones"}}, {"p4", {"s2", "lista de tareas"}}, {"p5", {"s3", "entrega"}}};
  service_.publish(graph_);
  sync(provider());
  const auto before = stored();

  // The section's answer comes cut short.
  service_.pages.erase("p4");
  service_.pages["p6"] = {"s2", "nueva"};
  service_.publish(graph_);
  graph_.set_response("GET", graph_path("/me/onenote/sections/s2/pages"),
                      FakeHttpResponse::json(200, R"({"value":[{"id":"p6","title":"Nu)"));
  auto damaged = sync(provider());
  EXPECT_EQ(damaged.failures,
            std::vector<std::string>{"Sección «Semana 1» del bloc de notas «Curso de Álgebra»: respuesta dañada"});
  EXPECT_EQ(damaged.items_failed, 1u);
  // Nothing of the unread section is synced, and nothing of it is deleted.
  EXPECT_EQ(damaged.items_synced, 0u);
  EXPECT_EQ(damaged.items_deleted, 0u);
  EXPECT_EQ(stored(), before);

  // A section group that cannot be read keeps the pages of its sections.
  service_.pages.erase("p5");
  service_.publish(graph_);
  graph_.set_response("GET", graph_path("/me/onenote/sectionGroups/g2/sections"), FakeGraph::server_error());
  auto unread = sync(provider());
  EXPECT_EQ(unread.failures,
            std::vector<std::string>{
                "Grupo de secciones «Entregadas» del bloc de notas «Curso de Álgebra»: el servicio respondió 500"});
  EXPECT_EQ(unread.items_failed, 1u);
  EXPECT_EQ(strings("SELECT id FROM onenote_pages"), (std::set<std::string>{"p1", "p5", "p6"}));
}

}  // namespace
}  // namespace velmor::testing
