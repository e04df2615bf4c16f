# Vesk robot script (Python 3).
#
# Vesk runs this whole file once for every message a robot receives that is not a built-in
# slash command (/date, /time, ...), and also for the robots' periodic timer ticks. It is read
# when the robots start: after editing it, reload the service that runs this home - "sudo
# systemctl reload vesk" for the packaged one, "sudo systemctl reload VeskService" for a unit
# "vesk -install" wrote - or send it SIGHUP; a script that fails to load leaves the old one
# running.
#
# What the script sees, each through its .Value attribute:
#   UserID, RobotID, Owner      who wrote, which robot received it, the robot's owner (text)
#   RAWInstantMessage           the message exactly as received (text)
#   Introduce                   0 no user (timer tick), 1 seen before in this run,
#                               2 brand-new user, 3 known user back for a new session
#   Provider, HWNDApp, VeskState  provider type (1 = Yahoo), host window (0 here), always None
#   Time                        a free integer you may read and write
#   Status                      set a text to change the robot's status line
#   DoNotSend                   set True to send nothing at all for this message
#   IsAlice                     set True to let the chat engine (AIML) answer the message
# and the functions of the Vesk module:
#   Vesk.InstantMessage(text)   add one answer line (each line is sent as one message)
#   Vesk.ListParamCount()       the number of words in the message
#   Vesk.ListParam(i)           word number i, counting from 0 ("quoted text" is one word)
#
# Names you set at the top level stay from one message to the next (see "greeted" below).
# Keep the values of one message in names inside a function (as handle_message does): a run that
# takes long no longer holds the other users' runs, which may then run beside it.
# If the script fails, the robot's owner gets an error line and the log gets the traceback.

import Vesk

# This script does nothing on the timer ticks, so Vesk need not run it for them (it runs for every
# robot every second otherwise). Remove this line, or set it to True, to get the ticks.
VeskTimerTicks = False

# Users greeted since the robots started; kept between messages.
if "greeted" not in globals():
    greeted = set()


def handle_message():
    user = UserID.Value
    if user == "":
        # A timer tick: no user, no words, nothing to answer.
        return

    # Greet new users once, then let the message be answered as usual.
    if Introduce.Value == 2 and user not in greeted:
        greeted.add(user)
        Vesk.InstantMessage("Hello " + user + ", welcome! I am a robot. Type help to see what I can do.")
    elif Introduce.Value == 3 and user not in greeted:
        greeted.add(user)
        Vesk.InstantMessage("Welcome back, " + user + "!")

    # One keyword answered by the script itself.
    if Vesk.ListParamCount() > 0 and Vesk.ListParam(0).lower() == "help":
        Vesk.InstantMessage("Just talk to me and I will answer.")
        Vesk.InstantMessage("Commands: /date, /date gs, /time, /time +03:30")
        return

    # Everything else goes to the chat engine.
    IsAlice.Value = True


handle_message()
