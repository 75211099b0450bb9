// result_codes.h - every result code of the chart server in one place.
//
// 0 is success. The task's own codes share one number space with the kernel's
// error numbers (KX_E* in kxkernel.h): a code that is not listed here is a
// kernel error number taken from rt_errno. A code shown in a keyed message is
// shown as the code plus SHOWN_CODE_OFFSET (150 is shown as 550).
#pragma once

namespace duoplot {

constexpr int SHOWN_CODE_OFFSET = 400;

constexpr int RC_OK = 0;
constexpr int RC_NO_MEMORY = 2;          // no memory for a work array or a client list
constexpr int RC_BAD_TAG = 9;            // not a valid tag, or not a number type
constexpr int RC_NO_LINK_BUFFER = 100;   // no memory for the link buffer
constexpr int RC_X_BELOW_RANGE = 103;    // an X position before the first grid point
constexpr int RC_X_ABOVE_RANGE = 104;    // an X position beyond the last grid point
constexpr int RC_NO_GRAPH_MAILBOX = 105; // the graphics mailbox is not in the global table
constexpr int RC_XPAN_BELOW = 106;       // X pan below 0 percent; 0 was used
constexpr int RC_XPAN_ABOVE = 107;       // X pan above 100 percent; 100 was used
constexpr int RC_XZOOM_BELOW = 108;      // X zoom below 0 percent; 0 was used
constexpr int RC_XZOOM_ABOVE = 109;      // X zoom above 100 percent; 100 was used
constexpr int RC_BAD_COUNT = 110;        // a count that is not positive
constexpr int RC_NO_PLOTS = 111;         // a chart without plots or divisions
constexpr int RC_NO_OPTIONS = 112;       // the option text is not available
constexpr int RC_NO_CLIENTS = 113;       // a chart without display clients
constexpr int RC_YPAN_BELOW = 130;       // Y pan below 0 percent; 0 was used
constexpr int RC_YPAN_ABOVE = 131;       // Y pan above 100 percent; 100 was used
constexpr int RC_YZOOM_BELOW = 132;      // Y zoom below 0 percent; 0 was used
constexpr int RC_YZOOM_ABOVE = 133;      // Y zoom above 100 percent; 100 was used
constexpr int RC_FILE_OPEN = 150;        // the data file cannot be opened
constexpr int RC_FILE_CLOSE = 151;       // closing the data file failed (wins over others)
constexpr int RC_FILE_READ = 152;        // restore: a read failed or came short
constexpr int RC_FILE_WRITE = 153;       // save: a write failed
constexpr int RC_FILE_LENGTH = 154;      // restore: bad data length; or a file_type without element type
constexpr int RC_NAME_TOO_LONG = 155;    // the expanded file name would be 128 characters or longer
constexpr int RC_NAME_MANY_PERCENT = 156; // more than one '%' in the template
constexpr int RC_NAME_BAD_CONVERSION = 157; // '%' without a valid conversion letter
constexpr int RC_NAME_TAG_TYPE = 158;    // the file tag's type does not suit the conversion
constexpr int RC_NAME_NO_TAG = 159;      // a conversion but the file tag is not a valid tag
constexpr int RC_NAME_UNSAFE_TEXT = 160; // a %s text that would leave the data directory

}  // namespace duoplot
