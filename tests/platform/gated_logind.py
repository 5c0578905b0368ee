'''logind on a slow bus: Inhibit answers only once the gate file exists.

Parameters: {"gate": path}. Everything else is dbusmock's logind template.
'''

import os
import time

import dbus
from dbusmock.templates import logind

BUS_NAME = logind.BUS_NAME
MAIN_OBJ = logind.MAIN_OBJ
MAIN_IFACE = logind.MAIN_IFACE
SYSTEM_BUS = True

GATE = ''

ListInhibitors = logind.ListInhibitors


def load(mock, parameters):
    global GATE
    GATE = parameters.pop('gate')
    logind.load(mock, parameters)


@dbus.service.method(MAIN_IFACE, in_signature='ssss', out_signature='h')
def Inhibit(self, what, who, why, mode):
    while not os.path.exists(GATE):
        time.sleep(0.02)
    return logind.Inhibit(self, what, who, why, mode)
