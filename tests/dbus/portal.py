'''Desktop portal stand-in for tests: the session monitor of
org.freedesktop.portal.Inhibit.

CreateMonitor answers like the real portal: a Request.Response(u code, a{sv})
on /org/freedesktop/portal/desktop/request/<sender>/<handle_token>, sent after
the call has returned. QueryEndResponse only records its call (GetMethodCalls).
StateChanged is sent with the mock's EmitSignal.

Parameters (-p JSON):
  "code"      the answer's code (default 0: granted)
  "delay_ms"  when to answer after the call (default 20); negative: never
Controls (org.freedesktop.DBus.Mock):
  Respond(s signature, av args)  sends a Response with that body now, on the
                                 path of the latest monitor request
  LastRequest() -> s             that path ('' before any request)
'''
# pylint: disable=invalid-name
import dbus
from gi.repository import GLib
from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False
REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, parameters):
    mock.answer_code = int(parameters.get('code', 0))
    mock.answer_delay = int(parameters.get('delay_ms', 20))
    mock.last_request = ''
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(3)})


def _respond(path, signature, args):
    mockobject.objects[path].EmitSignal(REQUEST_IFACE, 'Response', signature, args)


@dbus.service.method(MAIN_IFACE, in_signature='sa{sv}', out_signature='o', sender_keyword='sender')
def CreateMonitor(self, _window, options, sender=None):
    token = options.get('handle_token', 'monitor')
    path = dbus.ObjectPath(f'{MAIN_OBJ}/request/{sender[1:].replace(".", "_")}/{token}')
    if path not in mockobject.objects:
        self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', '')])
    self.last_request = path
    if self.answer_delay >= 0:
        code = dbus.UInt32(self.answer_code)

        def answer():
            _respond(path, 'ua{sv}', [code, dbus.Dictionary({}, signature='sv')])
            return False
        GLib.timeout_add(self.answer_delay, answer)
    return path


@dbus.service.method(MAIN_IFACE, in_signature='o', out_signature='')
def QueryEndResponse(self, _session):
    pass


@dbus.service.method(MOCK_IFACE, in_signature='sav', out_signature='')
def Respond(self, signature, args):
    _respond(self.last_request, signature, args)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def LastRequest(self):
    return self.last_request
