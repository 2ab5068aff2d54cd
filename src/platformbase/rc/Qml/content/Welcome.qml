import QtQuick

WelcomeScreen {
    dark: false
}
