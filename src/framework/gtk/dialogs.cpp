// Message boxes: modal GTK message dialogs run on the main thread, also for a
// caller on another thread, which waits for the answer.
#include "framework/gtk/backend.hpp"

namespace framework {

namespace {

// Builds and runs one modal dialog on the main thread. It reports true only when the accept button
// was chosen; closing the dialog any other way gives false.
Result<bool> run_message_box(const MessageBox& box) {
    // Kinds other than error and warning show as information.
    GtkMessageType type = box.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                          : box.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", box.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    // The dialog has no parent window; keep-above holds it in front of the shell windows.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // buttons holds the accept title first and the cancel title second; cancel is added first so
    // accept comes last in GTK's button order.
    if (box.buttons) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->second.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_ACCEPT);
    }
    // Enter chooses accept.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Blocks in a nested main loop until a response, so a caller on another thread waits in
    // on_main for that long.
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace

// A message box needs the message-box component; the dialog runs through on_main, which a caller
// off the main thread waits on.
Result<bool> GtkBackend::message_box(MessageBox box) {
    if (!message_boxes_) return Error{"the message-box component is not registered"};
    return on_main([box = std::move(box)]() -> Result<bool> { return run_message_box(box); });
}

// Also gated on the message-box component. A parent label that names no window leaves the chooser
// without a parent.
Result<std::optional<std::string>> GtkBackend::choose_file(FileDialog d) {
    if (!message_boxes_) return Error{"the message-box component is not registered"};
    return on_main([this, d = std::move(d)]() -> Result<std::optional<std::string>> {
        bool save = d.mode == FileDialog::Mode::save;
        ShellWindow* parent = d.parent.empty() ? nullptr : find_by_label(d.parent);
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            d.title.empty() ? (save ? "Save File" : "Open File") : d.title.c_str(),
            parent ? GTK_WINDOW(parent->window) : nullptr,
            save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
            save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // A directory default opens there. For a save, a file path fills both fields: "docs/a.txt"
        // gives folder "docs" and name "a.txt". For an open, a default that is not a directory is
        // ignored. The error_code overload makes an unreadable path count as not a directory
        // instead of throwing.
        if (!d.default_path.empty()) {
            std::error_code ec;
            if (std::filesystem::is_directory(d.default_path, ec)) {
                gtk_file_chooser_set_current_folder(chooser, d.default_path.c_str());
            } else if (save) {
                std::filesystem::path path(d.default_path);
                if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
            }
        }
        std::optional<std::string> chosen;
        // Cancel, closing, or a choice with no local filename all give nullopt.
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
                chosen = name;
                g_free(name);
            }
        }
        gtk_widget_destroy(dialog);
        return chosen;
    });
}

}  // namespace framework
