// OneDrive against the fake Graph as the service answers: the delta of a
// moved folder holds the folder alone, a deleted item its id, and a listing
// from the start every item there is.

#include "mirror_fixture.h"
#include "pipeline/failure_words.h"
#include "sync_v2/onedrive/onedrive_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace velmor::testing {
namespace {

using nlohmann::json;

struct Node {
  std::string name;
  std::string parent;  // empty for the root
  bool folder = false;
  std::string text;
  std::string modified = "2027-03-01T10:00:00Z";
};

// A personal drive: items by id, and the changes since the last round.
class DriveService {
 public:
  DriveService() { items_["root"] = Node{"root", "", true}; }

  void add(const std::string& id, const std::string& name, const std::string& parent, bool folder,
           std::string text = {}) {
    items_[id] = Node{name, parent, folder, std::move(text)};
    changed_.push_back(id);
  }
  // A move reports the moved item only, never what lies beneath it.
  void move(const std::string& id, const std::string& parent) {
    items_[id].parent = parent;
    changed_.push_back(id);
  }
  // A changed file comes with each folder above it (their contents changed).
  void edit(const std::string& id, std::string text, std::string modified) {
    items_[id].text = std::move(text);
    items_[id].modified = std::move(modified);
    for (std::string at = id; !items_.at(at).parent.empty(); at = items_.at(at).parent) changed_.push_back(at);
    changed_.push_back("root");
  }
  // Gone with everything beneath it; each item reported deleted.
  void remove(const std::string& id, bool reported = true) {
    std::vector<std::string> children;
    for (const auto& [cid, n] : items_)
      if (n.parent == id) children.push_back(cid);
    for (const auto& c : children) remove(c, reported);
    if (reported) deleted_.push_back({{"id", id}, {"deleted", {{"state", "deleted"}}},
                                      {"parentReference", {{"id", items_.at(id).parent}}}});
    items_.erase(id);
    gone_.insert(id);
  }

  std::string path(const std::string& id) const {
    const Node& n = items_.at(id);
    return n.parent.empty() ? "" : path(n.parent) + "/" + n.name;
  }
  json item(const std::string& id) const {
    const Node& n = items_.at(id);
    json j = {{"id", id}, {"name", n.name}, {"lastModifiedDateTime", n.modified},
              {"webUrl", "https://archivos.quellon.example/personal/ana/Documents" + path(id)}};
    if (n.parent.empty()) {
      j["root"] = json::object();
    } else {
      j["parentReference"] = {{"id", n.parent}, {"driveType", "personal"}, {"path", "/drive/root:" + path(n.parent)}};
    }
    if (n.folder) {
      j["folder"] = {{"childCount", 0}};
    } else {
      j["file"] = {{"mimeType", "text/plain"}};
      j["size"] = n.text.size();
    }
    return j;
  }

  // The rounds so far: the first is a listing from the start, as of now.
  void publish(FakeGraph& graph) {
    std::vector<json> all;
    // Parents before their children, as Graph lists them.
    for (std::size_t depth = 0; depth < 8; ++depth)
      for (const auto& [id, n] : items_) {
        const std::string p = path(id);
        if (static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')) == depth) all.push_back(item(id));
      }
    if (rounds_.empty()) {
      rounds_.push_back(all);
    } else {
      rounds_.front() = all;
      std::vector<json> round;
      std::set<std::string> once;
      for (const auto& id : changed_)
        if (items_.contains(id) && once.insert(id).second) round.push_back(item(id));
      for (const auto& d : deleted_) round.push_back(d);
      rounds_.push_back(std::move(round));
    }
    changed_.clear();
    deleted_.clear();
    graph.set_delta(graph_path("/me/drive/root/delta"), rounds_, 3);
    for (const auto& [id, n] : items_) {
      graph.set_json({"me", "drive", "items", id}, item(id));
      if (!n.folder) graph.set_response("GET", {"me", "drive", "items", id, "content"}, FakeHttpResponse::text(200, n.text));
    }
    for (const auto& id : gone_)
      graph.set_response("GET", {"me", "drive", "items", id},
                         FakeHttpResponse::json(404, R"({"error":{"code":"itemNotFound"}})"));
  }
  // "id|path|web url" of each file under `folder`, as the copy should hold it.
  std::set<std::string> files_under(const std::string& folder) const {
    std::set<std::string> out;
    for (const auto& [id, n] : items_) {
      const std::string p = path(id);
      if (!n.folder && p.starts_with(folder + "/"))
        out.insert(id + "|" + p + "|https://archivos.quellon.example/personal/ana/Documents" + p);
    }
    return out;
  }
  std::set<std::string> ids_under(const std::string& folder) const {
    std::set<std::string> out;
    for (const auto& line : files_under(folder)) out.insert(line.substr(0, line.find('|')));
    return out;
  }

 private:
  std::map<std::string, Node> items_;
  std::vector<std::string> changed_;
  std::vector<json> deleted_;
  std::set<std::string> gone_;
  std::vector<std::vector<json>> rounds_;
};

class OneDriveMirrorTest : public MirrorTest {
 protected:
  std::shared_ptr<pipeline::SyncProvider> provider() {
    sync_v2::onedrive::OneDriveSettings settings;
    settings.folders = {config::OneDriveSyncedFolder{"cur", "/Cursos", "Cursos", true, {}}};
    settings.temp_dir = dir_.path() / "onedrive_temp";
    return std::make_shared<sync_v2::onedrive::OneDriveProvider>(client(), store_, std::move(settings));
  }
  std::set<std::string> stored() { return strings("SELECT remote_id, remote_path, web_url FROM onedrive_files"); }
  DriveService drive_;
};

TEST_F(OneDriveMirrorTest, FilesBeneathAMovedFolderFollowItOrLeaveWithIt) {
  drive_.add("cur", "Cursos", "root", true);
  drive_.add("y27", "2027", "cur", true);
  drive_.add("alg", "Algebra", "cur", true);
  drive_.add("f1", "tema1.txt", "alg", false, "matrices y determinantes");
  drive_.add("tar", "Tareas", "alg", true);
  drive_.add("f2", "hoja.txt", "tar", false, "ejercicios de la semana");
  // A folder whose files all lie one level deeper.
  drive_.add("geo", "Geometria", "cur", true);
  drive_.add("trab", "Trabajos", "geo", true);
  drive_.add("f4", "plano.txt", "trab", false, "triangulos");
  drive_.add("f3", "guia.txt", "cur", false, "guia del curso");
  drive_.add("arc", "Archivo", "root", true);
  drive_.publish(graph_);
  sync(provider());
  ASSERT_EQ(stored(), drive_.files_under("/Cursos"));

  drive_.move("alg", "y27");
  drive_.move("geo", "y27");
  drive_.publish(graph_);
  auto moved = sync(provider());
  EXPECT_EQ(stored(), drive_.files_under("/Cursos"));
  EXPECT_EQ(moved.items_failed, 0u);
  // The index speaks of the new place.
  EXPECT_EQ(strings("SELECT chunk_text FROM unified_embeddings WHERE content_id = 'f2'").size(), 1u);
  for (const auto& text : strings("SELECT chunk_text FROM unified_embeddings WHERE content_id = 'f2'"))
    EXPECT_NE(text.find("/Cursos/2027/Algebra/Tareas/hoja.txt"), std::string::npos) << text;

  drive_.move("alg", "arc");
  drive_.publish(graph_);
  auto left = sync(provider());
  EXPECT_EQ(stored(), drive_.files_under("/Cursos"));
  EXPECT_EQ(left.items_deleted, 2u);
  EXPECT_EQ(indexed("OneDriveFile"), drive_.ids_under("/Cursos"));
}

TEST_F(OneDriveMirrorTest, FilesThatCannotBeReadAreNamedAndComeAgainNextRound) {
  drive_.add("cur", "Cursos", "root", true);
  drive_.add("alg", "Algebra", "cur", true);
  drive_.add("f1", "tema1.txt", "alg", false, "matrices");
  drive_.add("y27", "2027", "cur", true);
  drive_.publish(graph_);
  // The first download is refused once.
  graph_.fail_path("GET", {"me", "drive", "items", "f1", "content"},
                   FakeHttpResponse::json(403, R"({"error":{"code":"accessDenied"}})"));
  auto refused = sync(provider());
  EXPECT_EQ(refused.failures,
            std::vector<std::string>{"Archivo «tema1.txt» de la carpeta «/Cursos/Algebra»: el servicio respondió 403"});
  EXPECT_EQ(refused.items_synced, 0u);
  EXPECT_EQ(refused.items_failed, 1u);
  sync(provider());
  ASSERT_EQ(stored(), drive_.files_under("/Cursos"));

  // The moved folder's file cannot be read again this round: it keeps its
  // place, and the move is seen again from the same link.
  drive_.move("alg", "y27");
  drive_.publish(graph_);
  graph_.set_response("GET", {"me", "drive", "items", "f1"}, FakeGraph::server_error());
  const auto before = stored();
  auto failed = sync(provider());
  EXPECT_EQ(failed.failures,
            std::vector<std::string>{"Archivo «tema1.txt» de la carpeta «/Cursos/Algebra»: el servicio respondió 500"});
  EXPECT_EQ(stored(), before);
  drive_.publish(graph_);
  sync(provider());
  EXPECT_EQ(stored(), drive_.files_under("/Cursos"));
}

TEST_F(OneDriveMirrorTest, AChangeDeepDownAsksNoFolderWhereItIs) {
  drive_.add("cur", "Cursos", "root", true);
  drive_.add("alg", "Algebra", "cur", true);
  drive_.add("tar", "Tareas", "alg", true);
  drive_.add("f2", "hoja.txt", "tar", false, "ejercicios");
  drive_.add("f5", "notas.txt", "alg", false, "apuntes");
  // A folder the change does not touch.
  drive_.add("geo", "Geometria", "cur", true);
  drive_.add("f6", "plano.txt", "geo", false, "triangulos");
  drive_.publish(graph_);
  sync(provider());

  drive_.edit("f2", "ejercicios resueltos", "2027-03-05T10:00:00Z");
  drive_.publish(graph_);
  graph_.clear_requests();
  auto changed = sync(provider());
  EXPECT_EQ(stored(), drive_.files_under("/Cursos"));
  EXPECT_EQ(changed.items_synced, 1u);
  for (const auto& r : graph_.requests())
    EXPECT_FALSE(r.segments.size() == 4 && r.segments[2] == "items") << r.target;
}

TEST_F(OneDriveMirrorTest, AListingFromTheStartRemovesWhatItDidNotReturn) {
  drive_.add("cur", "Cursos", "root", true);
  drive_.add("f1", "tema1.txt", "cur", false, "matrices");
  drive_.add("f2", "tema2.txt", "cur", false, "vectores");
  drive_.publish(graph_);
  sync(provider());
  ASSERT_EQ(stored(), drive_.files_under("/Cursos"));

  // A round that fails keeps its link; the service then lets the link
  // expire, and the deletion in between is never reported.
  drive_.publish(graph_);
  graph_.fail_path("GET", graph_path("/me/drive/root/delta"), FakeGraph::server_error());
  coordinator_->register_provider(provider());
  EXPECT_FALSE(coordinator_->run(pipeline::IntegrationType::OneDrive).ok());
  drive_.remove("f2", false);
  drive_.publish(graph_);
  graph_.expire_delta_links();
  auto relisted = sync(provider());

  EXPECT_EQ(stored(), drive_.files_under("/Cursos"));
  EXPECT_EQ(relisted.items_deleted, 1u);
  EXPECT_EQ(indexed("OneDriveFile"), drive_.ids_under("/Cursos"));
}

// What the round decides on is the answer's status, never its words: a
// refused token fails the round as a session to sign in again, a request to
// wait is waited out and sent again, an expired link lists the drive again.
class OneDriveWordingTest : public OneDriveMirrorTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OneDriveWordingTest, TheServicesWordsChangeNoSignInRetryOrResync) {
  const std::string& words = GetParam();
  drive_.add("cur", "Cursos", "root", true);
  drive_.add("f1", "tema1.txt", "cur", false, "matrices");
  drive_.add("f2", "tema2.txt", "cur", false, "vectores");
  drive_.publish(graph_);
  sync(provider());
  ASSERT_EQ(stored(), drive_.files_under("/Cursos"));

  // Sign-in: the round fails as an ended session and keeps its link.
  graph_.fail_request(1, FakeHttpResponse::json(401, words));
  coordinator_->register_provider(provider());
  const auto refused = coordinator_->run(pipeline::IntegrationType::OneDrive);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(core::ErrorKind::Unauthenticated)) << refused.error().full_message();
  EXPECT_EQ(refused.error().http_status(), 401);
  EXPECT_EQ(pipeline::failure_cause(refused.error()), "sesión caducada");
  EXPECT_EQ(stored(), drive_.files_under("/Cursos"));

  // Retry: asked to wait, the round waits and asks again.
  drive_.add("f3", "tema3.txt", "cur", false, "escalares");
  drive_.publish(graph_);
  FakeHttpResponse wait = FakeHttpResponse::json(429, words);
  wait.headers.emplace_back("Retry-After", "0");
  graph_.fail_request(1, wait);
  sync(provider());
  EXPECT_EQ(stored(), drive_.files_under("/Cursos"));

  // Resync: the link is refused as gone; the round lists the drive in full
  // and finds the deletion it was never told of.
  drive_.remove("f2", false);
  drive_.publish(graph_);
  graph_.fail_request(1, FakeHttpResponse::json(410, words));
  const auto relisted = sync(provider());
  EXPECT_EQ(stored(), drive_.files_under("/Cursos"));
  EXPECT_EQ(relisted.items_deleted, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Wordings, OneDriveWordingTest,
    ::testing::Values(R"({"error":{"code":"resyncRequired","message":"The delta token has expired."}})",
                      R"({"error":{"code":"InvalidAuthenticationToken","message":"Lifetime validation failed"}})",
                      R"({"error":{"code":"Otro","message":"Se perdió el estado; 429 rate limit timeout"}})",
                      "Gone"));

}  // namespace
}  // namespace velmor::testing
