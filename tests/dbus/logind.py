'''Login manager stand-in for tests: python3-dbusmock's logind template, with
delay locks that can be refused.

Parameter (-p JSON): "refuse_inhibit", how many Inhibit calls to refuse before
granting again (default 0). ListInhibitors lists the locks held.
'''
# pylint: disable=wildcard-import,unused-wildcard-import,invalid-name
import dbus
from dbusmock.templates import logind as _stock
from dbusmock.templates.logind import *  # noqa: F401,F403  the stock methods and constants


def load(mock, parameters):
    _stock.load(mock, parameters)
    mock.inhibit_refusals = int(parameters.get('refuse_inhibit', 0))


@dbus.service.method(MAIN_IFACE, in_signature='ssss', out_signature='h')  # noqa: F405
def Inhibit(self, what, who, why, mode):
    if self.inhibit_refusals > 0:
        self.inhibit_refusals -= 1
        raise dbus.exceptions.DBusException('Inhibitors are refused for now',
                                            name='org.freedesktop.DBus.Error.AccessDenied')
    return _stock.Inhibit(self, what, who, why, mode)
