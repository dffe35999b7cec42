// The built-in page scheme: pages of the built-in page table, served to shell
// windows from memory.
#include "framework/gtk/backend.hpp"

namespace framework {

namespace {

// Answers each request for the built-in scheme by asking the page table for the request's path.
// The page is sent as HTML. When there is no lookup function, or the lookup returns nothing, the
// request ends with a not-found error.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const Context& context = *static_cast<const Context*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> page;
    // A null path is looked up as the empty string, and without a lookup function every request
    // ends as not found.
    if (context.pages.lookup) page = context.pages.lookup(path ? path : "");
    if (!page) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "page not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The page moves to the heap so its bytes stay in place while the stream reads them; the
    // stream's empty destroy callback leaves freeing to the data attached next.
    auto* bytes = new std::string(std::move(*page));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), gssize(bytes->size()), [](gpointer) {});
    // Ties the string's lifetime to the stream: it is deleted when the stream is finalized, which
    // can be after this function returns because the response holds the stream.
    g_object_set_data_full(G_OBJECT(stream), "page", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

// The context is passed as the handler's data with no destroy function, so it must outlive the web
// context.
void gtk::register_page_scheme(WebKitWebContext* web_context, const Context& context) {
    // The scheme is taken from the built-in page address itself, so the registered scheme and the
    // addresses that page_url_for builds always agree.
    const std::string scheme(built_in_page_url("/").scheme());
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_page, const_cast<Context*>(&context), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Secure, so pages of this scheme count as a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Local, as file: is: remote documents can neither load, embed nor
    // navigate to the built-in pages.
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

}  // namespace framework
