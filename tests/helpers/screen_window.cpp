// A Qt window for the screen-context desktop tests: a text area holding a path,
// a "Members" box with a name, a tab widget whose second page is hidden, a line
// edit in a "Copilot Chat" box that has the keyboard focus and a password field
// with a secret. It writes "ready" to the file given with --out once it is shown.
//
//   screen_window --out FILE
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::string out;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--out") out = argv[i + 1];

    QWidget window;
    window.setWindowTitle("Screen window");
    auto* layout = new QVBoxLayout(&window);

    auto* area = new QTextEdit(&window);
    area->setAccessibleName("Source");
    area->setPlainText("src/app/index.ts");
    layout->addWidget(area);

    auto* members = new QGroupBox("Members", &window);
    auto* membersLayout = new QVBoxLayout(members);
    membersLayout->addWidget(new QLabel("Ann Lee", members));
    layout->addWidget(members);

    auto* tabs = new QTabWidget(&window);
    auto* shown = new QLabel("Shown page", tabs);
    auto* hidden = new QLabel("hidden_page_notes.md", tabs);
    tabs->addTab(shown, "Overview");
    tabs->addTab(hidden, "Details");
    tabs->setCurrentIndex(0);
    layout->addWidget(tabs);

    auto* chat = new QGroupBox("Copilot Chat", &window);
    auto* chatLayout = new QVBoxLayout(chat);
    auto* field = new QLineEdit(chat);
    field->setAccessibleName("Message");
    field->setText("hello");
    chatLayout->addWidget(field);
    layout->addWidget(chat);

    auto* password = new QLineEdit(&window);
    password->setAccessibleName("Password");
    password->setEchoMode(QLineEdit::Password);
    password->setText("secret_token_value.md");
    layout->addWidget(password);

    window.resize(480, 480);
    window.show();
    window.activateWindow();
    field->setFocus();
    QTimer::singleShot(200, [&] {
        field->setFocus();
        std::ofstream(out) << "ready";
    });
    return app.exec();
}
