// SPDX-License-Identifier: MIT
// The window front end: the window comes from main.glade in the working directory, whose signal
// connections bind by name to the four handlers this program exports.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <gmodule.h>
#include <gtk/gtk.h>

#include "vusbdevice.h"

// Start-up failures go to standard error, marked with where they were reported.
#define REPORT_STARTUP_FAILURE(message) std::fprintf(stderr, "%s:%i (%s)   %s", __FILE__, __LINE__, __func__, message)

namespace {

usb_dev_handle* handle = nullptr;
GtkBuilder* builder = nullptr;

constexpr int MESSAGE_SIZE = 256;
// The formatted print may write this many bytes, terminator included.
constexpr int MESSAGE_LIMIT = 255;
constexpr int ECHO_EXCHANGES = 1000;
constexpr unsigned ECHO_VALUE_MASK = 0xFFFF;

gboolean textview_add(GtkTextView* view, const char* text)
{
    GtkTextBuffer* buffer = view != nullptr ? gtk_text_view_get_buffer(view) : nullptr;
    if (buffer == nullptr)
        return TRUE;

    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // The buffer takes only UTF-8: a library text in another encoding, or one cut inside a
    // character, is shown with its invalid bytes replaced rather than refused.
    if (g_utf8_validate(text, -1, nullptr)) {
        gtk_text_buffer_insert(buffer, &end, text, -1);
    } else {
        gchar* valid = g_utf8_make_valid(text, -1);
        gtk_text_buffer_insert(buffer, &end, valid, -1);
        g_free(valid);
    }
    gtk_text_view_scroll_to_iter(view, &end, 0.0, TRUE, 0.0, 0.0);
    return TRUE;
}

// The log as main.glade defines it; null when "textview1" is missing or is no text view.
GtkTextView* log_view()
{
    GObject* object = gtk_builder_get_object(builder, "textview1");
    return GTK_IS_TEXT_VIEW(object) ? GTK_TEXT_VIEW(object) : nullptr;
}

__attribute__((format(printf, 1, 2))) void log_message(const char* format, ...)
{
    char message[MESSAGE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, MESSAGE_LIMIT, format, arguments);
    va_end(arguments);
    textview_add(log_view(), message);
}

GtkWindow* main_window()
{
    GObject* object = gtk_builder_get_object(builder, "window1");
    return GTK_IS_WINDOW(object) ? GTK_WINDOW(object) : nullptr;
}

// Without its destroy handler the window could be closed and the program would go on running.
bool closes_the_program(GtkWindow* window)
{
    return g_signal_has_handler_pending(window, g_signal_lookup("destroy", GTK_TYPE_WIDGET), 0, FALSE);
}

void open_device()
{
    const int result = usbOpenDevice(&handle, VUSBDEVICE_VENDOR_ID, VUSBDEVICE_PRODUCT_ID, VUSBDEVICE_MANUFACTURER,
                                     VUSBDEVICE_PRODUCT, VUSBDEVICE_SERIAL);
    if (result != VUSBDEVICE_OK) {
        if (handle != nullptr)
            usb_close(handle);
        handle = nullptr;
        log_message("usbOpenDevice error\n");
    }
}

} // namespace

extern "C" {

G_MODULE_EXPORT void on_window1_destroy(GtkWidget*, gpointer)
{
    gtk_main_quit();
}

G_MODULE_EXPORT gboolean on_window1_delete_event(GtkWidget*, GdkEvent*, gpointer)
{
    return FALSE;
}

// Echo test: random values until the first bad exchange or the last one. The loop itself only
// draws, sends and checks, so its pace is the bus's; the verdict is formatted after it.
G_MODULE_EXPORT void on_button1_clicked(GtkButton*, gpointer)
{
    if (handle == nullptr)
        return;

    unsigned char reply[VUSBDEVICE_REPLY_BUFFER_SIZE];
    int iteration = 0;
    unsigned value = 0;
    int received = 0;
    int fault = VUSBDEVICE_ECHO_OK;
    for (; iteration < ECHO_EXCHANGES; ++iteration) {
        value = static_cast<unsigned>(std::rand()) & ECHO_VALUE_MASK;
        received = vusbdevice_vendor_request(handle, CMD_ECHO, value, reply, sizeof reply);
        fault = vusbdevice_check_echo(received, reply, value);
        if (fault != VUSBDEVICE_ECHO_OK)
            break;
    }

    switch (fault) {
    case VUSBDEVICE_ECHO_OK:
        log_message("test succeeded\n");
        break;
    case VUSBDEVICE_ECHO_SHORT_REPLY:
        if (received < 0)
            log_message("USB error: %s\n", usb_strerror());
        log_message("only %d bytes received in iteration %d\nvalue sent = 0x%x\n", received, iteration, value);
        break;
    case VUSBDEVICE_ECHO_WRONG_COMMAND:
        log_message("data error: received wrong command 0x%x instead of 0x%x in iteration %d\n", reply[0], CMD_ECHO,
                    iteration);
        break;
    case VUSBDEVICE_ECHO_WRONG_RETURN:
        log_message("data error: received wrong return 0x%x instead of 0x%x in iteration %d\n", reply[1], 0,
                    iteration);
        break;
    case VUSBDEVICE_ECHO_WRONG_VALUE:
        log_message("data error: received 0x%x instead of 0x%x in iteration %d\n", vusbdevice_echo_value(reply),
                    value, iteration);
        break;
    }
}

G_MODULE_EXPORT void on_button2_clicked(GtkButton*, gpointer)
{
    if (handle == nullptr)
        return;

    unsigned char reply[VUSBDEVICE_REPLY_BUFFER_SIZE];
    const int received = vusbdevice_vendor_request(handle, CMD_STATUS, 0, reply, sizeof reply);
    if (received < VUSBDEVICE_STATUS_REPLY_MIN)
        log_message("too short return\n");
    else
        log_message("internal state: %i ,  jiffies=%llu\n", reply[2],
                    static_cast<unsigned long long>(vusbdevice_status_jiffies(reply)));
}

} // extern "C"

int main(int argc, char* argv[])
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    vusbdevice_initialize();
    gtk_init(&argc, &argv);
    // The class half of the windows' WM_CLASS, as the desktop entry expects it; the instance half
    // stays the program's name.
    gdk_set_program_class(VUSBPROBE_WINDOW_CLASS);

    if (!g_module_supported()) {
        REPORT_STARTUP_FAILURE("g_module is NOT supported\n");
    } else if (builder = gtk_builder_new(); builder == nullptr) {
        REPORT_STARTUP_FAILURE("out of memory?\n");
    } else if (!gtk_builder_add_from_file(builder, "main.glade", nullptr)) {
        REPORT_STARTUP_FAILURE("reading file failed\n");
    } else if (GtkWindow* window = main_window(); window == nullptr) {
        REPORT_STARTUP_FAILURE("no window1 in main.glade\n");
    } else if (gtk_builder_connect_signals(builder, nullptr); !closes_the_program(window)) {
        REPORT_STARTUP_FAILURE("on_window1_destroy is not connected in main.glade\n");
    } else {
        gtk_widget_show_all(GTK_WIDGET(window));
        open_device();
        gtk_main();
    }

    if (builder != nullptr) {
        g_object_unref(builder);
        builder = nullptr;
    }
    if (handle != nullptr) {
        usb_close(handle);
        handle = nullptr;
    }
    vusbdevice_finalize();
    return 0;
}
