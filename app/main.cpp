#include "HelperModel.h"

#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    HelperModel model;
    QLabel label(model.status());
    label.show();
    return app.exec();
}
