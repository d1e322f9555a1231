// SPDX-License-Identifier: MIT
// A GTK module that works a GtkBuilder window from inside the unmodified program: loaded through
// GTK_MODULES, it waits for the main loop, clicks buttons found by their builder id, saves the log
// and closes "window1" the way a window manager does.
//
// Environment:
//   WINDOW_DRIVER_CLICKS   builder ids of the buttons to click, in order, separated by blanks
//   WINDOW_DRIVER_LOG      receives the text of "textview1" after the clicks, or NO_LOG_VIEW
//   WINDOW_DRIVER_RELEASE  receives, when the program lets go of "window1", the depth of the main
//                          loop at that moment and how many USB device nodes the process holds open
//   WINDOW_DRIVER_EXIT     receives, when the program exits, how many USB device nodes it holds open
//   WINDOW_DRIVER_KEEP_OPEN  if set, the window stays open after the clicks (optional)
//   WINDOW_DRIVER_SEED     seeds the C library's generator before the clicks (optional)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include <gmodule.h>
#include <gtk/gtk.h>

#include "window_driver.h"

namespace {

constexpr const char* USB_DEVICE_NODES = "/dev/bus/usb/";

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        g_error("window driver: %s is not set", name);
    return value;
}

void write_file(const char* path, const std::string& text)
{
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0)
        g_error("window driver: cannot write %s", path);
}

bool has_builder_id(GtkWidget* widget, const char* id)
{
    const char* name = gtk_buildable_get_name(GTK_BUILDABLE(widget));
    return name != nullptr && std::strcmp(name, id) == 0;
}

struct Search {
    const char* id;
    GtkWidget* found;
};

void search_widget(GtkWidget* widget, gpointer data)
{
    auto* search = static_cast<Search*>(data);
    if (search->found != nullptr)
        return;
    if (has_builder_id(widget, search->id))
        search->found = widget;
    else if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), search_widget, search);
}

GtkWidget* find_widget(GtkWidget* root, const char* id)
{
    Search search{id, nullptr};
    search_widget(root, &search);
    return search.found;
}

GtkWidget* find_window(const char* id)
{
    GtkWidget* window = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr && window == nullptr; item = item->next)
        if (has_builder_id(GTK_WIDGET(item->data), id))
            window = GTK_WIDGET(item->data);
    g_list_free(toplevels);
    return window;
}

int open_usb_device_nodes()
{
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr)
        g_error("window driver: cannot list /proc/self/fd");
    int count = 0;
    while (const dirent* entry = readdir(descriptors)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (std::strstr(target, USB_DEVICE_NODES) != nullptr)
            ++count;
    }
    closedir(descriptors);
    return count;
}

// Data of an object goes with its last reference; the builder holds one on "window1" to the end,
// so this runs while the program releases its builder. (Weak references would fire already at
// gtk_widget_destroy, which disposes the window.)
void window_released(gpointer)
{
    write_file(environment("WINDOW_DRIVER_RELEASE"), "main loop level " + std::to_string(gtk_main_level()) +
                                                          ", USB device nodes open " +
                                                          std::to_string(open_usb_device_nodes()) + "\n");
}

std::string log_text(GtkWidget* window)
{
    GtkWidget* view = find_widget(window, "textview1");
    if (view == nullptr || !GTK_IS_TEXT_VIEW(view))
        return NO_LOG_VIEW;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string result = text;
    g_free(text);
    return result;
}

void click_all(GtkWidget* window, const char* clicks)
{
    // main draws its echo values from the C library's generator, seeded from the clock at start:
    // seeded again here, every run sends the same values.
    if (const char* seed = std::getenv("WINDOW_DRIVER_SEED"))
        std::srand(static_cast<unsigned>(std::strtoul(seed, nullptr, 10)));
    gchar** ids = g_strsplit_set(clicks, " ", -1);
    for (gchar** id = ids; *id != nullptr; ++id) {
        if (**id == '\0')
            continue;
        GtkWidget* button = find_widget(window, *id);
        if (button == nullptr || !GTK_IS_BUTTON(button))
            g_error("window driver: no button %s", *id);
        gtk_button_clicked(GTK_BUTTON(button));
    }
    g_strfreev(ids);
}

// What a window manager sends when the user closes the window.
void close_window(GtkWidget* window)
{
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

gboolean drive_window(gpointer)
{
    GtkWidget* window = find_window("window1");
    if (window == nullptr)
        g_error("window driver: the main loop runs without window1");
    click_all(window, environment("WINDOW_DRIVER_CLICKS"));
    write_file(environment("WINDOW_DRIVER_LOG"), log_text(window));
    if (std::getenv("WINDOW_DRIVER_KEEP_OPEN") != nullptr)
        return G_SOURCE_REMOVE;
    g_object_set_data_full(G_OBJECT(window), "window-driver-release", window, window_released);
    close_window(window);
    return G_SOURCE_REMOVE;
}

// After main has returned: what the program still holds then, it never closed.
void program_exits()
{
    write_file(environment("WINDOW_DRIVER_EXIT"),
               "USB device nodes open at exit " + std::to_string(open_usb_device_nodes()) + "\n");
}

} // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***)
{
    // Runs once the program has shown its window and entered the main loop.
    g_idle_add(drive_window, nullptr);
    std::atexit(program_exits);
}
