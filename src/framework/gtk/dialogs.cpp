// Message boxes: modal GTK message dialogs run on the main thread, also for a
// caller on another thread, which waits for the answer.
#include "framework/gtk/backend.hpp"

namespace framework {

namespace {

Result<bool> run_message_box(const MessageBox& box) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                               box.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    if (box.buttons) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->second.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_ACCEPT);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace

Result<bool> GtkBackend::message_box(MessageBox box) {
    if (!message_boxes_) return Error{"the message-box component is not registered"};
    return on_main([box = std::move(box)]() -> Result<bool> { return run_message_box(box); });
}

}  // namespace framework
