// A small Qt window for the desktop tests: a line edit that has the keyboard
// focus and writes its text to a file whenever it changes. With --copy it
// instead puts a text on the clipboard, as another application copying would.
// With --label a line of text is shown above the field.
//
//   paste_target --out FILE [--text TEXT] [--caret N] [--label TEXT]
//   paste_target --out FILE --copy TEXT
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(temp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::string out, text, copy, label;
    int caret = -1;
    bool copyMode = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--out") out = value;
        else if (key == "--text") text = value;
        else if (key == "--caret") caret = std::stoi(value);
        else if (key == "--label") label = value;
        else if (key == "--copy") { copy = value; copyMode = true; }
    }
    if (out.empty()) return 2;

    if (copyMode) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(copy));
        writeFile(out, "copied");
        return app.exec();
    }

    QWidget window;
    window.setWindowTitle("Paste target");
    auto* layout = new QVBoxLayout(&window);
    if (!label.empty()) layout->addWidget(new QLabel(QString::fromStdString(label), &window));
    auto* edit = new QLineEdit(&window);
    edit->setAccessibleName("Message");
    layout->addWidget(edit);
    edit->setText(QString::fromStdString(text));
    if (caret >= 0) edit->setCursorPosition(caret);
    QObject::connect(edit, &QLineEdit::textChanged,
                     [&out](const QString& value) { writeFile(out, value.toStdString()); });
    window.resize(320, 80);
    window.show();
    window.activateWindow();
    edit->setFocus();
    writeFile(out, text);
    return app.exec();
}
