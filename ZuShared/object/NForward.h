#pragma once

// Forward declarations of the foundation's common classes, for headers that
// only point to them.

class MCancellable;
class MObject;
class MRunLoopSource;
class MTextOutput;
class NArray;
class NClassFactory;
class NData;
class NDate;
class NDictionary;
class NError;
class NInputStream;
class NMutableArray;
class NMutableData;
class NMutableDictionary;
class NMutableString;
class NNumber;
class NObject;
class NOutputStream;
class NRunLoop;
class NSelector;
class NString;
class NThread;
template<typename T>
class NSmartPtr;
