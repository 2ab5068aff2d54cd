#!/bin/bash
# SQL Server through ODBC: Qt's ODBC driver, unixODBC and the FreeTDS ODBC driver, which is then
# registered under the name "FreeTDS" for connections to use.
set -euo pipefail
here="$(dirname "$0")"
bash "$here/install_packages.sh" libqt6sql6-odbc unixodbc tdsodbc
if ! odbcinst -q -d -n FreeTDS >/dev/null 2>&1; then
    template=/usr/share/tdsodbc/odbcinst.ini
    if [ "$(id -u)" -eq 0 ]; then
        odbcinst -i -d -f "$template"
    else
        sudo -n odbcinst -i -d -f "$template"
    fi
fi
echo "The SQL Server driver is installed: use the ODBC driver name FreeTDS."
