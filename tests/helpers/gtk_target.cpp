// A small GTK 3 window for the desktop tests, the GTK twin of paste_target: a
// line of text and an entry that has the keyboard focus and writes its text to
// a file whenever it changes. GTK shows its widgets over accessibility through
// its own bridge, which answers a reader over a connection of its own (peer to
// peer) rather than through the accessibility bus, as the editors of GTK
// desktops do.
//
//   gtk_target --out FILE [--text TEXT] [--caret N] [--label TEXT]
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string outPath;

void writeFile(const std::string& text) {
    const std::string temp = outPath + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(temp.c_str(), outPath.c_str());
}

void onChanged(GtkEditable* editable, gpointer) { writeFile(gtk_entry_get_text(GTK_ENTRY(editable))); }

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string text, label;
    int caret = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--out")
            outPath = value;
        else if (key == "--text")
            text = value;
        else if (key == "--label")
            label = value;
        else if (key == "--caret")
            caret = std::stoi(value);
    }
    if (outPath.empty()) return 2;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "GTK target");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 80);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);
    if (!label.empty()) gtk_box_pack_start(GTK_BOX(box), gtk_label_new(label.c_str()), FALSE, FALSE, 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    g_signal_connect(entry, "changed", G_CALLBACK(onChanged), nullptr);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(entry);
    if (caret >= 0) gtk_editable_set_position(GTK_EDITABLE(entry), caret);
    writeFile(text);
    gtk_main();
    return 0;
}
