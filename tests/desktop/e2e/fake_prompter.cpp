// A keyring prompter for the window runs: it owns the system prompter's
// name on the session bus, so the keyring daemon shows its prompts here
// instead of in a window. It prints "ready" once it owns the name and one
// "prompting <title>" line per password prompt; on standard input
// "answer <password>" answers the prompt now showing and "dismiss" closes
// it as the user's Cancelar would. Confirmations are accepted at once. It
// ends with its input.
//
//   velmor_e2e_fake_prompter

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>

#include <cstdio>
#include <string>

namespace {

// Implements the GcrPrompt interface as a GObject whose properties live in a plain array, and lets
// standard input play the user. The system prompter creates a FakePrompt; a password request parks
// a GTask in it and makes it the one showing; a later input line completes that task. All
// callbacks run from the single main loop, so the shared pointer needs no lock. The order of these
// names matters: position i holds property id i + 1 and the value at index i.
const char* const kProperties[] = {"title",        "message",       "description",   "warning",
                                   "password-new", "password-strength", "choice-label", "choice-chosen",
                                   "caller-window", "continue-label", "cancel-label"};
constexpr int kPropertyCount = sizeof kProperties / sizeof kProperties[0];

// The parent struct has to stay first, because the casts between GObject, GcrPrompt and FakePrompt
// rely on sharing one address. The pending task is an owned reference, dropped by finish_pending.
struct FakePrompt {
  GObject parent;
  GValue values[kPropertyCount];
  GTask* pending;  // the password prompt showing, if any
};
struct FakePromptClass {
  GObjectClass parent_class;
};

// Holds no reference; closing or finalizing the prompt clears it, so it does not outlive the
// object.
FakePrompt* showing = nullptr;  // the one prompt the input talks to

GType fake_prompt_get_type();
// Declared ahead because the type macro below uses it before its definition.
void fake_prompt_iface_init(GcrPromptIface* iface);

G_DEFINE_TYPE_WITH_CODE(FakePrompt, fake_prompt, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(GCR_TYPE_PROMPT, fake_prompt_iface_init))

void fake_prompt_init(FakePrompt* self) {
  GObjectClass* klass = G_OBJECT_GET_CLASS(self);
  // Type and default come from the property specs that class_init overrode, which has run before
  // any instance exists. Every value is thus typed before the first set or get copies into or out
  // of it.
  for (int i = 0; i < kPropertyCount; ++i) {
    GParamSpec* spec = g_object_class_find_property(klass, kProperties[i]);
    self->values[i] = G_VALUE_INIT;
    g_value_init(&self->values[i], spec->value_type);
    g_param_value_set_default(spec, &self->values[i]);
  }
  self->pending = nullptr;
}

void finish_pending(FakePrompt* self, const char* password) {
  GTask* task = self->pending;
  if (task == nullptr) return;
  // Cleared before the task returns, since that may run the callback at once and a nested call
  // must find nothing left to finish.
  self->pending = nullptr;
  if (password != nullptr) {
    // The text belongs to the caller, so the task gets its own copy; g_free releases it if nobody
    // collects the result.
    g_task_return_pointer(task, g_strdup(password), g_free);
  } else {
    g_task_return_pointer(task, nullptr, nullptr);  // the user's Cancelar
  }
  g_object_unref(task);
}

void fake_prompt_finalize(GObject* object) {
  auto* self = reinterpret_cast<FakePrompt*>(object);
  if (showing == self) showing = nullptr;
  finish_pending(self, nullptr);
  for (auto& value : self->values) g_value_unset(&value);
  // Chaining up comes after our own cleanup; without it GObject would not release its part of the
  // instance.
  G_OBJECT_CLASS(fake_prompt_parent_class)->finalize(object);
}

void fake_prompt_set_property(GObject* object, guint id, const GValue* value, GParamSpec*) {
  // Property ids start at 1 because GObject reserves 0, so id 5, "password-new", is stored at
  // index 4.
  g_value_copy(value, &reinterpret_cast<FakePrompt*>(object)->values[id - 1]);
}

void fake_prompt_get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
  g_value_copy(&reinterpret_cast<FakePrompt*>(object)->values[id - 1], value);
}

void fake_prompt_class_init(FakePromptClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->finalize = fake_prompt_finalize;
  object->set_property = fake_prompt_set_property;
  object->get_property = fake_prompt_get_property;
  for (int i = 0; i < kPropertyCount; ++i) g_object_class_override_property(object, i + 1, kProperties[i]);
}

void password_async(GcrPrompt* prompt, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  auto* self = reinterpret_cast<FakePrompt*>(prompt);
  // A request still waiting is ended as cancelled first, so its caller gets an answer and at most
  // one task is pending.
  finish_pending(self, nullptr);
  self->pending = g_task_new(prompt, cancellable, callback, data);
  showing = self;
  const char* title = g_value_get_string(&self->values[0]);
  std::printf("prompting %s\n", title != nullptr ? title : "");
  // Output to a pipe is block buffered; without the flush the reader would wait for a line that
  // has not left this process.
  std::fflush(stdout);
}

const gchar* password_finish(GcrPrompt*, GAsyncResult* result, GError** error) {
  // The prompter reads the answer before the task goes; kept until the next one.
  static gchar* last = nullptr;
  g_free(last);
  // Propagating hands ownership to this function, while the caller only borrows the string, so it
  // is freed on the next call.
  last = static_cast<gchar*>(g_task_propagate_pointer(G_TASK(result), error));
  return last;
}

void confirm_async(GcrPrompt* prompt, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(prompt, cancellable, callback, data);
  // The task completes in the same main loop pass that created it, so GTask defers the callback
  // until after this function returns and keeps itself alive until then.
  g_task_return_int(task, GCR_PROMPT_REPLY_CONTINUE);
  g_object_unref(task);
  std::printf("confirmed\n");
  std::fflush(stdout);
}

GcrPromptReply confirm_finish(GcrPrompt*, GAsyncResult* result, GError** error) {
  return static_cast<GcrPromptReply>(g_task_propagate_int(G_TASK(result), error));
}

void prompt_close(GcrPrompt* prompt) {
  auto* self = reinterpret_cast<FakePrompt*>(prompt);
  finish_pending(self, nullptr);
  // Another prompt may have taken over meanwhile, and closing this one must not cut it off from
  // the input.
  if (showing == self) showing = nullptr;
  std::printf("closed\n");
  std::fflush(stdout);
}

void fake_prompt_iface_init(GcrPromptIface* iface) {
  iface->prompt_password_async = password_async;
  iface->prompt_password_finish = password_finish;
  iface->prompt_confirm_async = confirm_async;
  iface->prompt_confirm_finish = confirm_finish;
  iface->prompt_close = prompt_close;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  // End of input stops the main loop and so ends the program.
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  std::string text = line != nullptr ? line : "";
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (showing != nullptr && text.rfind("answer ", 0) == 0) {
    // Skips the 7 characters of "answer ", so "answer abc" gives "abc". With nothing after the
    // space the password is empty, which is still an answer and not a cancel. A second answer to
    // the same prompt finds no pending task and does nothing.
    finish_pending(showing, text.c_str() + 7);
  } else if (showing != nullptr && text == "dismiss") {
    finish_pending(showing, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GcrSystemPrompter* prompter = gcr_system_prompter_new(GCR_SYSTEM_PROMPTER_SINGLE, fake_prompt_get_type());
  // The prompter is registered on the connection before the name is requested, so a caller that
  // finds the name also finds the object behind it.
  gcr_system_prompter_register(prompter, bus);
  // "ready" is printed only once the name is held. Losing the name, or failing to get it, quits
  // the loop.
  g_bus_own_name_on_connection(
      bus, "org.gnome.keyring.SystemPrompter", G_BUS_NAME_OWNER_FLAGS_REPLACE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
      nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  // Hang-up is watched too, so a closed pipe wakes on_input, which then reads the end of input.
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, loop);
  g_main_loop_run(loop);
  gcr_system_prompter_unregister(prompter, FALSE);
  g_object_unref(prompter);
  return 0;
}
