/*
 * Answers the web view's requests for two custom URI schemes: application pages come from assets
 * embedded in the program, recordings from files on disk. WebKit calls each static handler with
 * the Impl as user data, and each handler must finish its request on every path. The page handler
 * reports failure as a GError through finish_error. The recording handler instead turns failure
 * into an HTTP status with an empty body, so all its outcomes share the header code at the end.
 */
#include "platform/shell/desktop_impl.h"

#include <optional>
#include <string>

#include "platform/shell/assets.h"
#include "platform/shell/recordings.h"

namespace vortell::platform::shell {

void Desktop::Impl::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Must come before the lookup: resolve_asset gets just the path, so a wrong host could no
    // longer be told apart there.
    if (!is_app_uri(uri)) {
        finish_error(request, "unknown host");
        return;
    }
    auto asset = resolve_asset(embedded_assets(), webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        desktop_log().error("shell: {}", asset.error().text());
        finish_error(request, asset.error().message.c_str());
        return;
    }
    (void)impl;
    // g_bytes_new copies the body. WebKit may read the stream after this function has returned,
    // when the local asset is already gone.
    auto* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The type goes into the headers: setting headers drops a type given separately, and
    // scripts without their type are refused under nosniff.
    soup_message_headers_replace(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    if (asset->is_html) {
        soup_message_headers_replace(headers, "Content-Security-Policy", std::string(embedded_policy()).c_str());
    }
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // The response takes over the headers, so they are not freed below. The three unrefs after the
    // finish drop only this function's own references; WebKit holds its own for as long as it
    // reads.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// WebKit copies the error and the error copies the text, so both the GError and the caller's
// string may go away as soon as this returns.
void Desktop::Impl::finish_error(WebKitURISchemeRequest* request, const char* why) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

void Desktop::Impl::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> range;
    if (auto* h = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
    }
    RecordingAnswer a;
    // With no recordings folder set, every request ends as 404 without reaching answer_recording.
    if (impl->recordings_root.empty() || !std::string_view(uri).starts_with("asset://localhost/")) {
        a.status = 404;
    } else {
        a = answer_recording(impl->recordings_root, uri, range ? std::optional<std::string_view>(*range) : std::nullopt);
    }
    if (a.status >= 400) desktop_log().warn("shell: înregistrare refuzată ({}): {}", a.status, uri);

    GInputStream* stream = nullptr;
    if (a.status == 200 || a.status == 206) {
        // The file is opened only now, so it can still fail after answer_recording accepted it.
        // The status then drops to 404 and the stream stays null.
        GFile* file = g_file_new_for_path(a.file.c_str());
        GError* err = nullptr;
        GFileInputStream* in = g_file_read(file, nullptr, &err);
        g_object_unref(file);
        if (in == nullptr) {
            desktop_log().warn("shell: înregistrarea nu poate fi citită: {}", error_text(err));
            g_clear_error(&err);
            a.status = 404;
        } else if (a.status == 206) {
            // A bounded range is read whole: the stream must end where the range ends.
            std::string buf(a.length, '\0');
            gsize got = 0;
            // The && skips the read when the seek fails, so err is set at most once. For offset
            // 100 and length 50 this reads bytes 100 to 149; a file that ends sooner gives a
            // smaller got and a 404.
            const bool ok = g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(a.offset), G_SEEK_SET, nullptr, &err) &&
                            g_input_stream_read_all(G_INPUT_STREAM(in), buf.data(), buf.size(), &got, nullptr, &err);
            g_object_unref(in);
            g_clear_error(&err);
            if (!ok || got != a.length) {
                a.status = 404;
            } else {
                GBytes* bytes = g_bytes_new(buf.data(), buf.size());
                stream = g_memory_input_stream_new_from_bytes(bytes);
                g_bytes_unref(bytes);
            }
        } else {
            // Ownership of the open file passes to stream, which is released at the end like the
            // memory streams.
            stream = G_INPUT_STREAM(in);
        }
    }
    if (stream == nullptr) stream = g_memory_input_stream_new();
    // Taken from the final status, because a.length keeps its old value when a failed open or read
    // has turned the answer into a 404.
    const gint64 length = (a.status == 200 || a.status == 206) ? static_cast<gint64>(a.length) : 0;
    auto* response = webkit_uri_scheme_response_new(stream, length);
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type",
                                 a.content_type.empty() ? "application/octet-stream" : a.content_type.c_str());
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    // The page and the recordings have different schemes and so different origins: scripts may
    // read the answer only with this header, and see Content-Range only because the next one
    // exposes it.
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
    soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
    if (a.content_range) soup_message_headers_replace(headers, "Content-Range", a.content_range->c_str());
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace vortell::platform::shell
