#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

// Runs `act` on the next modal dialog of type T (that `fits`, when given) once it is up: the
// code under test opens its dialogs with exec(), so a test reaches them only from inside that
// loop. Looks every 10 ms until one comes.
template <class T>
void whenShown(std::function<void(T*)> act, std::function<bool(T*)> fits = {})
{
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act = std::move(act), fits = std::move(fits)] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible() || (fits && !fits(dialog)))
            return;
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start();
}
