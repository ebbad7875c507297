# SPDX-License-Identifier: MIT
"""What the ten programs must produce, typed from the board's fixed tables and
never taken from the programs themselves: the attribute writes of each car
command, and the pages byte for byte."""

# Speed texts and direction codes as the driver receives them.
F = b"08400\0"  # 30 * 80 + 6000
S = b"05700\0"  # 30 * (80 - 90) + 6000
Z = b"00000\0"
W = b"5000\0\0"  # the spin speed, four digits
GO, BACK, CW, CCW = b"0x00\0", b"0xFF\0", b"0xcc\0", b"0x33\0"


def drive(code, left, right):
    """A whole motion: the code, then the left pair, then the right pair."""
    return [("value", code), ("pwm2_speed", left), ("pwm1_speed", left),
            ("pwm4_speed", right), ("pwm3_speed", right)]


def left(text):
    return [("pwm2_speed", text), ("pwm1_speed", text)]


def right(text):
    return [("pwm4_speed", text), ("pwm3_speed", text)]


def text(v):
    """The speed text of an unsigned 32-bit value: its five lowest digits."""
    return b"%05d\0" % (v % 2**32 % 100000)


# Each car command's writes, in order.
PROGRAMS = {
    "rover_ahead": drive(GO, F, F),
    "rover_astern": drive(BACK, F, F),
    "rover_portside": drive(GO, S, F),
    "rover_starboard": drive(GO, F, S),
    "rover_halt": drive(GO, Z, Z),
    "rover_sunwise": drive(CW, W, W),
    "rover_widdershins": drive(CCW, W, W),
}

HEAD = (b"Content-type: text/html\n\n"
        b"<html>\n"
        b"<head> <script> \"JavaScript\" \n"
        b" function myrefresh(){ \n"
        b"  window.location.reload();} \n"
        b" setTimeout('myrefresh()',500);  \n"
        b" </script> \n"
        b"<title>Leaf Recognition Demo Page</title></head>\n"
        b"<body>\n"
        b"<div align=\"center\">\n")

# The 39 captions: entry 0 is the prompt, 1 to 38 the classes. 7 and 35
# hold a no-break space (C2 A0).
LEAF_NAMES = [
    b"Please put a leaf in front of camera:) ",
    b"cedrus", b"Podocarpus", b"bamboo", b"Nerium Indcus", b"Manglietia",
    b"Amygdalus Persica", b"Toona\xc2\xa0Sinensis", b"Sawtooth oak", b"Phoebe zhennan",
    b"Citrus reticulata Blanco", b"Cinnamomum Japonicum", b"Magnolia Grandiflora",
    b"Aesculus Chinensis", b"Red Buckeye", b"Hibiscus", b"Osmanthus Fragrans",
    b"Indigofera tinctoria", b"Juglans mandshurica", b"Pittosporum Tobira", b"oak",
    b"Prunus Yedoensis", b"American Elm", b"Ginkgo Biloba", b"Chinese Parasol",
    b"Liriodendron Chinense", b"Lagerstroemia Indica", b"Mahonia Bealei", b"Acer palmatum",
    b"Coleus", b"Mulberry", b"Populus", b"Cercis Chinensis", b"Brassica oleracea",
    b"trident maple", b"Kalopanax\xc2\xa0Septemlobus", b"red maple", b"acer monoes",
    b"Sibbaldia procumbens",
]
PROMPT = LEAF_NAMES[0]


def leaf_page(photo, caption, number):
    return (HEAD + b"<h1>Leaf Recongntion Demo Page!</h1>"
            b"<img id=\"imgframe\" src=\"../leaf_photo/%d.jpg\" />%s"
            b"<h2>The number of identifiable images is :%s</h2>"
            b"<a href=/home.html>Back to home page</a>\n"
            b"</div></body>\n"
            b"</html>\n") % (photo, caption, str(number).encode())


def leaf(n):
    """The page for class n, 1 to 38."""
    return leaf_page(n, b"<h3>  " + LEAF_NAMES[n] + b"</h3>", n)


def no_leaf(number=0):
    return leaf_page(0, b"<h3>Please put a leaf in front of camera " + PROMPT + b"</h3>", number)


def page_of(n):
    return leaf(n) if 1 <= n <= 38 else no_leaf(n)


DEMO = {
    "greeting_page": b"Content-type: text/html\n\n<html>\n<head>\n"
                     b"<title> Hello World from C-CGI!</title>\n</head>\n</html>\n",
    "lamp_probe": b"Content-type: text/html\n\n<html>\n<head>\n"
                  b"<title> Hello led test!</title>\n</head>\n</html>\n",
}
