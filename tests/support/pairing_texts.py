"""The texts the bridge answers when pairing with the phone did not complete
(src/central/pairing_texts.h), byte for byte, for the tests that hold it to them."""

# The phone (its user) refused, or the link went while pairing: the whole error text.
REFUSED = ('Pairing with the phone did not complete: the phone refused it, or the link was lost while pairing. '
           'Accept the pairing request on the phone, then connect again.')
# The phone wants a key made by pairing confirmed with a code.
NEEDS_CODE = ('Pairing with the phone did not complete: the phone asks for a pairing confirmed with a code, which '
              "the bridge cannot confirm, or the link was lost. Pair the phone once in the system's Bluetooth "
              'settings, then connect again.')
# The computer keeps a bond the phone removed.
FORGOTTEN = ('Pairing with the phone did not complete: the phone no longer has the pairing this computer keeps for '
             "it. Remove the phone in the system's Bluetooth settings, then scan, connect again and accept the "
             'pairing on the phone.')
# Nobody accepted within the pairing's limit: what follows "Timed out after <duration>: ".
NOT_ACCEPTED_IN_TIME = ('pairing with the phone did not complete: the pairing request was not accepted on the phone '
                        'in time. Accept it on the phone when it asks, then connect again.')
