'''A network manager that serves the objects and properties a test asks for.

Parameters (JSON):
  "manager": properties of /org/freedesktop/NetworkManager
  "objects": {path: {"interface": name, "properties": {...}}}
Each property is [signature, value], so a test can also serve a wrongly
typed value: "o", "s", "u", "ao", "as", "au" and "aay" are understood.
'''

import dbus

BUS_NAME = 'org.freedesktop.NetworkManager'
MAIN_OBJ = '/org/freedesktop/NetworkManager'
MAIN_IFACE = 'org.freedesktop.NetworkManager'
SYSTEM_BUS = True


def typed(sig, value):
    if sig == 'o':
        return dbus.ObjectPath(value)
    if sig == 's':
        return dbus.String(value)
    if sig == 'u':
        return dbus.UInt32(value)
    if sig == 'ao':
        return dbus.Array([dbus.ObjectPath(v) for v in value], signature='o')
    if sig == 'as':
        return dbus.Array([dbus.String(v) for v in value], signature='s')
    if sig == 'au':
        return dbus.Array([dbus.UInt32(v) for v in value], signature='u')
    if sig == 'aay':
        return dbus.Array([dbus.ByteArray(bytes(v)) for v in value], signature='ay')
    raise ValueError('unsupported signature ' + sig)


def properties(spec):
    return {name: typed(sig, value) for name, (sig, value) in spec.items()}


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, properties(parameters.get('manager', {})))
    for path, obj in parameters.get('objects', {}).items():
        mock.AddObject(path, obj['interface'], properties(obj.get('properties', {})), [])
