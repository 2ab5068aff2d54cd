#!/bin/bash
# Other databases through ODBC: Qt's ODBC driver and unixODBC. The database's own ODBC driver
# comes from its maker.
set -euo pipefail
here="$(dirname "$0")"
bash "$here/install_packages.sh" libqt6sql6-odbc unixodbc
echo "Qt's ODBC driver and unixODBC are installed; add the database's own ODBC driver to odbcinst.ini."
