"""The harness of the whole-program tests: it runs the Windows launcher under Wine on a virtual X
screen, in a temporary app folder, and gives tests what they need to watch it: the programs it
started, its settings file, its windows, the screen's pixels, and the servers it talks to.

Every process the harness starts is registered with a ProcessTracker (processes.py), which ends it
when the test ends, also when the test fails. The fixtures in ../conftest.py put the pieces together.
"""
